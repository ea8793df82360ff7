#pragma once
// A value that cannot be mixed up with another value of the same type: a user
// id and a login are both text, but a function taking a UserId does not take
// a Login. The wrapper costs nothing; value() gives the text back where it is
// written to a database, a path or a message.
//
//   using UserId = StrongAlias<struct UserIdTag, std::string>;
//   UserId id{"u1"};             // explicit only
//   open_profile(id);            // open_profile(login) does not compile

#include <compare>
#include <utility>

namespace kelno {

template <class Tag, class T>
class StrongAlias {
public:
    using value_type = T;

    StrongAlias() = default;
    explicit StrongAlias(T value) : value_(std::move(value)) {}

    const T& value() const& { return value_; }
    T&& value() && { return std::move(value_); }

    friend bool operator==(const StrongAlias&, const StrongAlias&) = default;
    friend auto operator<=>(const StrongAlias&, const StrongAlias&) = default;

private:
    T value_{};
};

}  // namespace kelno
