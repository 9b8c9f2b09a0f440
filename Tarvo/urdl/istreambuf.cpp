/*
 * Turns read_stream's asynchronous open and read into blocking calls for a std::streambuf. Each
 * call restarts a private io_context, starts the operation and a steady_timer, and runs the
 * context until both handlers have finished. Whichever finishes first decides the outcome: the
 * operation cancels the timer, or the timer closes the stream, whose aborted operation is then
 * reported as "timed out". The outcome is kept in error() for puberror(). Options and header
 * queries pass straight through to the read_stream, so options must be set before open().
 */
#include "Tarvo/urdl/istreambuf.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "Tarvo/urdl/read_stream.h"

namespace urdl {

namespace {
// The first 8 bytes of the buffer are kept in front of the get area; each read fills the remaining
// 504.
constexpr std::size_t kPutbackSize = 8;
constexpr std::size_t kBufferSize = 512;
// 300000 ms, that is five minutes, for both open and read.
constexpr std::size_t kDefaultTimeoutMs = 300000;
} // namespace

struct istreambuf::body {
    // io is declared before stream and timer, so it is built before them and destroyed after them.
    body() : stream(io), timer(io) {}
    char buffer[kBufferSize];
    std::error_code error;
    boost::asio::io_context io;
    read_stream stream;
    boost::asio::steady_timer timer;
    std::size_t open_timeout = kDefaultTimeoutMs;
    std::size_t read_timeout = kDefaultTimeoutMs;
};

istreambuf::istreambuf() : body_(std::make_unique<body>())
{
    char* end = body_->buffer + kPutbackSize;
    // An empty get area makes the first read call underflow().
    setg(end, end, end);
}

istreambuf::~istreambuf() = default;

istreambuf* istreambuf::open(const url& u)
{
    if (is_open())
        return nullptr;
    char* end = body_->buffer + kPutbackSize;
    setg(end, end, end);
    body_->stream.close();

    body_->io.restart();
    // Preset so that an open that never reports back still ends as timed out.
    body_->error = std::make_error_code(std::errc::timed_out);
    bool done = false;
    // done is a local captured by reference; this works only because io.run() below returns after
    // every handler has run.
    body_->stream.async_open(u, [this, &done](const std::error_code& ec) {
        done = true;
        body_->error = ec;
        body_->timer.cancel();
    });
    body_->timer.expires_after(std::chrono::milliseconds(body_->open_timeout));
    body_->timer.async_wait([this, &done](const boost::system::error_code& ec) {
        if (!ec && !done)
            body_->stream.close();
    });
    body_->io.run();
    if (!body_->stream.is_open() && !body_->error)
        body_->error = std::make_error_code(std::errc::timed_out);
    // A timer-forced close makes the pending operation finish with operation_canceled, which is
    // reported as a time-out.
    if (!body_->stream.is_open() && body_->error == std::errc::operation_canceled)
        body_->error = std::make_error_code(std::errc::timed_out);
    return body_->error ? nullptr : this;
}

bool istreambuf::is_open() const
{
    return body_->stream.is_open();
}

istreambuf* istreambuf::close()
{
    if (!is_open())
        return nullptr;
    body_->error = body_->stream.close();
    if (body_->error)
        return nullptr;
    char* end = body_->buffer + kPutbackSize;
    setg(end, end, end);
    return this;
}

void istreambuf::set_options(const option_set& options)
{
    body_->stream.set_options(options);
}

option_set istreambuf::get_options() const
{
    return body_->stream.get_options();
}

std::size_t istreambuf::open_timeout() const { return body_->open_timeout; }
void istreambuf::open_timeout(std::size_t ms) { body_->open_timeout = ms; }
std::size_t istreambuf::read_timeout() const { return body_->read_timeout; }
void istreambuf::read_timeout(std::size_t ms) { body_->read_timeout = ms; }

std::string istreambuf::content_type() const { return body_->stream.content_type(); }
std::size_t istreambuf::content_length() const { return body_->stream.content_length(); }
std::string istreambuf::headers() const { return body_->stream.headers(); }

const std::error_code& istreambuf::error() const
{
    return body_->error;
}

istreambuf::int_type istreambuf::underflow()
{
    if (gptr() != egptr())
        return traits_type::to_int_type(*gptr());

    char* start = body_->buffer + kPutbackSize;
    std::size_t bytes = 0;
    bool eof = false;
    bool done = false;
    // restart() is needed because the previous run() left the context stopped.
    body_->io.restart();
    body_->error.clear();
    body_->stream.async_read_some(start, kBufferSize - kPutbackSize,
        [&](const std::error_code& ec, std::size_t n, bool atEnd) {
            done = true;
            body_->error = ec;
            bytes = n;
            eof = atEnd;
            body_->timer.cancel();
        });
    body_->timer.expires_after(std::chrono::milliseconds(body_->read_timeout));
    body_->timer.async_wait([this, &done](const boost::system::error_code& ec) {
        if (!ec && !done)
            body_->stream.close();
    });
    body_->io.run();
    if (!body_->stream.is_open() && (body_->error == std::errc::operation_canceled || !done))
        body_->error = std::make_error_code(std::errc::timed_out);
    // End of data is not an error: error() is cleared and EOF is returned.
    if (eof) {
        body_->error.clear();
        return traits_type::eof();
    }
    // Failures leave underflow() by exception, while the code stays available in error().
    if (body_->error)
        throw std::system_error(body_->error);
    if (bytes == 0)
        return traits_type::eof();
    // eback is the buffer start, so the 8 reserved bytes lie before gptr.
    setg(body_->buffer, start, start + bytes);
    return traits_type::to_int_type(*gptr());
}

} // namespace urdl
