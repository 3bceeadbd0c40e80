#pragma once
// How a route's failure becomes its answer. A route returns the answers it
// decides itself (a missing revision, a stale one); when a step it calls
// fails, it lets the failure go on as a RouteError, and `answer`, which every
// route of the table goes through, turns that into the reply in one place:
// the kind gives the status, the sentence the body's "error".
//
// Only the route knows what a step's failure means to the page (a bad
// request, a conflict, the daemon's own fault), so the route says it where it
// calls the step: refuse_errors for a kivo::Error whose sentence the page
// shows, refuse_failures for any failure the page sees as one fixed sentence.
// Whatever no route turned into a RouteError goes on to the frame, which logs
// it and answers 500 with its sentence; an abort always goes on.

#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"
#include "http/message.hpp"
#include "runtime/runtime.hpp"

namespace kivo::http {

// A request the route refuses, with the sentence the page shows. An empty
// sentence answers with no body at all (an audio element reads none).
class RouteError : public Error {
public:
    // Each with its one status.
    enum class Kind {
        BadRequest,     // 400
        NotFound,       // 404
        Conflict,       // 409
        InternalError,  // 500
        Unavailable,    // 503
    };

    // `extra`: members the body carries beside "error" (an object).
    RouteError(Kind kind, std::string sentence, Json extra = Json::object())
        : Error(std::move(sentence)), kind_(kind), extra_(std::move(extra)) {}

    Kind kind() const noexcept { return kind_; }
    const Json& extra() const noexcept { return extra_; }

private:
    Kind kind_;
    Json extra_;
};

// The kinds by name, for a throw that reads as what it is.
struct BadRequest : RouteError {
    explicit BadRequest(std::string sentence, Json extra = Json::object())
        : RouteError(Kind::BadRequest, std::move(sentence), std::move(extra)) {}
};
struct NotFound : RouteError {
    explicit NotFound(std::string sentence = {}) : RouteError(Kind::NotFound, std::move(sentence)) {}
};
struct Conflict : RouteError {
    explicit Conflict(std::string sentence) : RouteError(Kind::Conflict, std::move(sentence)) {}
};
struct InternalError : RouteError {
    explicit InternalError(std::string sentence) : RouteError(Kind::InternalError, std::move(sentence)) {}
};
struct Unavailable : RouteError {
    explicit Unavailable(std::string sentence) : RouteError(Kind::Unavailable, std::move(sentence)) {}
};

// The reply to a route's failure: a RouteError's status with {"error":
// sentence} and its extra members, and a body reader's Refusal as it is.
// Rethrows every other failure, an abort among them.
Response reply_to(std::exception_ptr failure);

// The route's answer, or reply_to of its failure.
runtime::Awaitable<Response> answer(runtime::Awaitable<Response> route);

// ---- turning a step's failure into a refusal

// The step's result; a kivo::Error it throws goes on as `refusal(error)`, a
// RouteError. A RouteError already made, and every other failure, go on as
// they are. The step is an awaitable or a plain callable.
template <class T, class Rule>
runtime::Awaitable<T> refuse_errors(runtime::Awaitable<T> work, Rule refusal) {
    std::optional<RouteError> refused;
    try {
        co_return co_await std::move(work);
    } catch (const RouteError&) {
        throw;
    } catch (const Error& e) {
        refused.emplace(refusal(e));
    }
    throw std::move(*refused);
}

template <class Step, class Rule>
    requires std::invocable<Step&>
auto refuse_errors(Step&& step, Rule refusal) -> std::invoke_result_t<Step&> {
    try {
        return step();
    } catch (const RouteError&) {
        throw;
    } catch (const Error& e) {
        throw RouteError(refusal(e));
    }
}

// The same with the error's own sentence: refuse_errors<BadRequest>(step).
template <class Kind, class Step>
auto refuse_errors(Step&& step) {
    return refuse_errors(std::forward<Step>(step), [](const Error& e) -> RouteError { return Kind(e.message()); });
}

// The step's result; any failure of it goes on as `refusal`, but an abort and
// a RouteError already made go on as they are.
template <class T>
runtime::Awaitable<T> refuse_failures(runtime::Awaitable<T> work, RouteError refusal) {
    try {
        co_return co_await std::move(work);
    } catch (const RouteError&) {
        throw;
    } catch (...) {
        runtime::rethrow_if_aborted();
    }
    throw std::move(refusal);
}

template <class Step>
    requires std::invocable<Step&>
auto refuse_failures(Step&& step, RouteError refusal) -> std::invoke_result_t<Step&> {
    try {
        return step();
    } catch (const RouteError&) {
        throw;
    } catch (...) {
        runtime::rethrow_if_aborted();
    }
    throw std::move(refusal);
}

}  // namespace kivo::http
