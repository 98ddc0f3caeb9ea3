// Errors that library code hands back to its caller: a message with its
// context ("name: what went wrong"), never a printout or an exit. The caller
// prints it and decides how the program goes on.
#pragma once

#include <string>
#include <utility>
#include <variant>

struct Error {
    std::string message;
};

// A value or the error that kept it from being made.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Success or an error, for steps that give nothing back.
using Status = Result<std::monostate>;
inline Status ok_status() { return std::monostate{}; }
