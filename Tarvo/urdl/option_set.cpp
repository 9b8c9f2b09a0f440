/*
 * Stores options as a singly linked chain of type-tagged holders, owned through unique_ptr from
 * head_. Setting an option walks the chain and either replaces the holder of the same type in
 * place, keeping its position, or appends at the end. Lookups and removal walk the chain the same
 * way. Copies clone each holder in chain order.
 */
#include "Tarvo/urdl/option_set.h"

namespace urdl {

namespace {
// Identity of the run-time type, not a text comparison of its name.
bool sameType(const std::type_info& a, const std::type_info& b)
{
    return &a == &b || a == b;
}
} // namespace

option_set::option_set(const option_set& other)
{
    // tail points at the link to fill next, so clones are appended in the source's order.
    std::unique_ptr<option_wrapper_base>* tail = &head_;
    for (const option_wrapper_base* h = other.head_.get(); h; h = h->next.get()) {
        *tail = h->clone();
        tail = &(*tail)->next;
    }
}

option_set& option_set::operator=(const option_set& other)
{
    if (this != &other) {
        // Copying first leaves this set unchanged if a clone throws.
        option_set copy(other);
        head_ = std::move(copy.head_);
    }
    return *this;
}

option_set::~option_set()
{
    // Unlink iteratively so that a long chain cannot exhaust the stack.
    std::unique_ptr<option_wrapper_base> h = std::move(head_);
    while (h)
        h = std::move(h->next);
}

void option_set::set_options(const option_set& other)
{
    for (const option_wrapper_base* h = other.head_.get(); h; h = h->next.get())
        set_option_wrapper_base(h->clone());
}

void option_set::set_option_wrapper_base(std::unique_ptr<option_wrapper_base> holder)
{
    if (!holder)
        return;
    std::unique_ptr<option_wrapper_base>* link = &head_;
    while (*link) {
        if (sameType((*link)->type_info(), holder->type_info())) {
            // The new holder takes over the old one's successors and its place in the chain.
            holder->next = std::move((*link)->next);
            *link = std::move(holder);
            return;
        }
        link = &(*link)->next;
    }
    // Drops any chain the holder brought with it, so only this one node is appended.
    holder->next.reset();
    *link = std::move(holder);
}

const option_set::option_wrapper_base* option_set::get_option_wrapper_base(
    const std::type_info& type) const
{
    for (const option_wrapper_base* h = head_.get(); h; h = h->next.get())
        if (sameType(h->type_info(), type))
            return h;
    return nullptr;
}

void option_set::clear_option_wrapper_base(const std::type_info& type)
{
    std::unique_ptr<option_wrapper_base>* link = &head_;
    while (*link) {
        if (sameType((*link)->type_info(), type)) {
            // old keeps the removed node alive until its successor has been moved into the link.
            std::unique_ptr<option_wrapper_base> old = std::move(*link);
            *link = std::move(old->next);
            return;
        }
        link = &(*link)->next;
    }
}

std::size_t option_set::size() const
{
    std::size_t n = 0;
    for (const option_wrapper_base* h = head_.get(); h; h = h->next.get())
        ++n;
    return n;
}

} // namespace urdl
