// Errors of library code. Library code never prints an error and never ends
// the process: it hands the error to its caller.
// - `Error` (in a `Result` or `Status`) is returned where the caller decides
//   how to go on: a message with its context ("name: what went wrong").
// - `SuiteError` is thrown where the run must end: the program's start-up
//   (run_program) prints it and ends with its status. Nothing else ends a
//   process.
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

// The error that ends a run. Only the start-up (run_program, driver.h) prints
// it, in the form its kind gives, and ends the process with its status.
struct SuiteError {
    enum class Kind {
        stop,  // a fatal stop: the message, then an empty line
        alarm, // the old readers' alarm: a line end and a bell, the message, a line end
        plain, // the message as it stands, often empty when the program has said why
    };
    std::string message;
    int status = -1;
    Kind kind = Kind::stop;
};

// A fatal stop with msg, status -1.
inline SuiteError stop_error(std::string msg) { return {std::move(msg), -1, SuiteError::Kind::stop}; }
// An alarm with msg, status -1.
inline SuiteError alarm_error(std::string msg) { return {std::move(msg), -1, SuiteError::Kind::alarm}; }
// The end of a run with status, after text (line ends included) or nothing.
inline SuiteError status_error(int status, std::string text = {})
{
    return {std::move(text), status, SuiteError::Kind::plain};
}
