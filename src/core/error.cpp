#include "core/error.hpp"

#include <cstdio>
#include <cstring>

namespace kivo {

Error Error::wrap(std::string outer) const {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    causes.push_back(message_);
    causes.insert(causes.end(), causes_.begin(), causes_.end());
    Error wrapped(std::move(outer), std::move(causes));
    if (auto self = typed_copy()) wrapped.typed_causes_.push_back(std::move(self));
    wrapped.typed_causes_.insert(wrapped.typed_causes_.end(), typed_causes_.begin(), typed_causes_.end());
    return wrapped;
}

void rethrow_with_context(std::string outer) {
    try {
        throw;
    } catch (const Error& e) {
        throw e.wrap(std::move(outer));
    } catch (const std::exception& e) {
        Error wrapped(std::move(outer), {e.what()});
        wrapped.typed_causes_.push_back(std::current_exception());
        throw wrapped;
    }
}

std::string message_of(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

Error system_error(std::string message, int errnum) {
    return Error(std::move(message), {std::strerror(errnum)});
}

namespace {
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
    std::size_t start = 0;
    bool first = true;
    while (true) {
        auto nl = text.find('\n', start);
        if (!first) out += indent;
        out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
        out += '\n';
        if (nl == std::string::npos) break;
        start = nl + 1;
        first = false;
    }
}
}  // namespace

std::string format_error_report(const std::exception& any) {
    const auto* known = dynamic_cast<const Error*>(&any);
    const Error error = known ? *known : Error(any.what());
    std::string out = "Error: ";
    append_indented(out, error.message(), "");
    const auto& causes = error.causes();
    if (causes.empty()) return out;
    out += "\nCaused by:\n";
    if (causes.size() == 1) {
        out += "    ";
        append_indented(out, causes.front(), "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%5zu: ", i);
        out += prefix;
        append_indented(out, causes[i], "       ");
    }
    return out;
}

void print_error_report(const std::exception& error) {
    std::string report = format_error_report(error);
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kivo
