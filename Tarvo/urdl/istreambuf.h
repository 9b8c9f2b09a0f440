#pragma once

// A std::streambuf over read_stream that gives every open and every read a
// time limit: when the limit passes first, the reader is closed and the
// operation ends with "timed out".

#include <cstddef>
#include <memory>
#include <streambuf>
#include <string>
#include <system_error>

#include "Tarvo/urdl/option_set.h"
#include "Tarvo/urdl/url.h"

namespace urdl {

class istreambuf : public std::streambuf {
public:
    istreambuf();
    ~istreambuf() override;
    istreambuf(const istreambuf&) = delete;
    istreambuf& operator=(const istreambuf&) = delete;

    // nullptr when already open or when the open failed (see puberror()).
    istreambuf* open(const url& u);
    bool is_open() const;
    istreambuf* close();

    void set_options(const option_set& options);
    option_set get_options() const;

    const std::error_code& puberror() const { return error(); }

    std::size_t open_timeout() const;
    void open_timeout(std::size_t milliseconds);
    std::size_t read_timeout() const;
    void read_timeout(std::size_t milliseconds);

    std::string content_type() const;
    std::size_t content_length() const;
    std::string headers() const;

protected:
    int_type underflow() override;
    virtual const std::error_code& error() const;

private:
    struct body;
    std::unique_ptr<body> body_;
};

} // namespace urdl
