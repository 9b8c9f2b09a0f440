#pragma once

namespace Util {

// The process-wide single instance of T: created on first use (thread-safe,
// by the language's rules for function-local statics) and never destroyed, so
// threads still running at exit never see a dead registry or manager.
template <typename T>
class Singleton {
public:
    static T& instance()
    {
        static T* object = new T();
        return *object;
    }

    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

protected:
    Singleton() = default;
    ~Singleton() = default;
};

} // namespace Util
