#pragma once
// The one error type of the program: a user-facing message plus the chain of
// causes beneath it (outermost first, the underlying failure last).
//
// The causes are text, but an error that carries data of its own (a subclass,
// say a stream failure that still holds the text received) keeps its type
// through every wrap: find_error<E> finds it again however deep it sits.

#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace kivo {

[[noreturn]] void rethrow_with_context(std::string outer);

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

    // The typed errors beneath this one, outermost first (see find_error).
    const std::vector<std::exception_ptr>& typed_causes() const noexcept { return typed_causes_; }

protected:
    // A subclass that callers look for beneath wraps returns a copy of
    // itself here: `return std::make_exception_ptr(*this);`.
    virtual std::exception_ptr typed_copy() const { return nullptr; }

private:
    friend void rethrow_with_context(std::string outer);
    std::string message_;
    std::vector<std::string> causes_;
    std::vector<std::exception_ptr> typed_causes_;
};

// The error of type E that `error` is or holds beneath its wraps, as a copy.
template <class E>
std::optional<E> find_error(const std::exception& error) {
    if (const auto* found = dynamic_cast<const E*>(&error)) return *found;
    const auto* chain = dynamic_cast<const Error*>(&error);
    if (!chain) return std::nullopt;
    for (const auto& cause : chain->typed_causes()) {
        try {
            std::rethrow_exception(cause);
        } catch (const E& found) {
            return found;
        } catch (...) {
        }
    }
    return std::nullopt;
}

template <class E>
std::optional<E> find_error(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return find_error<E>(e);
    } catch (...) {
        return std::nullopt;
    }
}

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
