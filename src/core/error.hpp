#pragma once
// The one error type of the program: a user-facing message plus the chain of
// causes beneath it (outermost first, the underlying failure last).

#include <exception>
#include <string>
#include <vector>

namespace kivo {

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }

    // A new error whose message is `outer` and whose causes start with this
    // error's message: "could not load settings" over "invalid JSON".
    Error wrap(std::string outer) const;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// Wraps the exception currently being handled (any std::exception) in `outer`.
// Call only from inside a catch block.
[[noreturn]] void rethrow_with_context(std::string outer);

// The outermost message of a captured exception: a kivo::Error's message, any
// other exception's what(), or "unknown error".
std::string message_of(std::exception_ptr error);

// Error built from errno: message, with strerror(errnum) as its cause.
Error system_error(std::string message, int errnum);

// The text a failed command prints on standard error:
// "Error: <message>" and, when there are causes, a blank line, "Caused by:"
// and the causes (four blanks when one; "    0: " numbering when several).
// Any other exception reports its what() as the message.
std::string format_error_report(const std::exception& error);

// Every command's way to report its failure: the report on standard error.
void print_error_report(const std::exception& error);

}  // namespace kivo
