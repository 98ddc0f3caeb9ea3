// Errors of library code. Library code never prints an error and never ends
// the process: it hands the error to its caller.
// - `Error` (in a `Result` or `Status`) is returned where the caller decides
//   how to go on: a message with its context ("name: what went wrong").
// - `SuiteError` is thrown where the run must end: the program's start-up
//   (run_program) prints its text and ends with its status.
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

struct SuiteError {
    std::string text; // printed on standard output as it stands, line ends included
    int status;       // the exit status
};

// A fatal stop: its message and an empty line, status -1.
inline SuiteError stop_error(const std::string& msg) { return {msg + "\n\n", -1}; }
