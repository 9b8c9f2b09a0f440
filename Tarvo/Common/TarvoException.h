#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace Tarvo {

// The library's exception: a message and a signed 32-bit code. The message is
// copied, so a text built at run time cannot dangle once the thrower returns.
class TarvoException : public std::exception {
public:
    explicit TarvoException(std::string message, int32_t code = 0)
        : m_message(std::move(message)), m_code(code) {}

    const char* what() const noexcept override { return m_message.c_str(); }
    int32_t code() const noexcept { return m_code; }

private:
    std::string m_message;
    int32_t m_code;
};

class FatalError : public TarvoException {
public:
    using TarvoException::TarvoException;
};

class AssertException : public TarvoException {
public:
    using TarvoException::TarvoException;
};

class VuduzudadException : public TarvoException {
public:
    using TarvoException::TarvoException;
};

class DeviceException : public TarvoException {
public:
    using TarvoException::TarvoException;
};

// Raised by file access on device file systems and stored files.
class FileException : public TarvoException {
public:
    using TarvoException::TarvoException;
};

} // namespace Tarvo

namespace Vuduzudad {
class UsbDriverException : public Tarvo::VuduzudadException {
public:
    using Tarvo::VuduzudadException::VuduzudadException;
};
} // namespace Vuduzudad
