#pragma once

// A typed bag of request settings that travels with a connection or with one
// request. Holders are told apart by the identity of their option type; a set
// never holds two values of one type and keeps the order in which types were
// first added (the transport applies them in that order).

#include <memory>
#include <typeinfo>
#include <utility>

namespace urdl {

class option_set {
public:
    option_set() = default;
    option_set(const option_set& other);
    option_set& operator=(const option_set& other);
    option_set(option_set&&) noexcept = default;
    option_set& operator=(option_set&&) noexcept = default;
    ~option_set();

    template <typename Option>
    void set_option(const Option& value)
    {
        set_option_wrapper_base(std::make_unique<option_wrapper<Option>>(value));
    }

    // Values of `other` replace same-typed values here; the rest are appended.
    void set_options(const option_set& other);

    // The value held for Option, else Option's default value.
    template <typename Option>
    Option get_option() const
    {
        if (const option_wrapper_base* holder = get_option_wrapper_base(typeid(Option)))
            return static_cast<const option_wrapper<Option>*>(holder)->value;
        return Option();
    }

    template <typename Option>
    void clear_option()
    {
        clear_option_wrapper_base(typeid(Option));
    }

    class option_wrapper_base {
    public:
        virtual ~option_wrapper_base() = default;
        virtual const std::type_info& type_info() const = 0;
        virtual std::unique_ptr<option_wrapper_base> clone() const = 0;
        std::unique_ptr<option_wrapper_base> next;
    };

    template <typename Option>
    class option_wrapper : public option_wrapper_base {
    public:
        explicit option_wrapper(const Option& v) : value(v) {}
        const std::type_info& type_info() const override { return typeid(Option); }
        std::unique_ptr<option_wrapper_base> clone() const override
        {
            return std::make_unique<option_wrapper<Option>>(value);
        }
        Option value;
    };

    void set_option_wrapper_base(std::unique_ptr<option_wrapper_base> holder);
    const option_wrapper_base* get_option_wrapper_base(const std::type_info& type) const;
    void clear_option_wrapper_base(const std::type_info& type);

    // Number of holders in the chain (tests).
    std::size_t size() const;

private:
    std::unique_ptr<option_wrapper_base> head_;
};

} // namespace urdl
