// The one mapping of a route's failure to its reply, and what the helpers
// that name a step's failure let through: a refusal already made, an abort,
// and (for kivo::Error only) every other exception.

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "http/message.hpp"
#include "http/route_error.hpp"
#include "runtime/runtime.hpp"

namespace kivo::http::testing {
namespace {

namespace routes = ::kivo::http;
namespace web = ::kivo::http;

template <class E>
std::exception_ptr thrown(E error) {
    return std::make_exception_ptr(std::move(error));
}

std::exception_ptr abort_error() { return thrown(boost::system::system_error(boost::asio::error::operation_aborted)); }

constexpr const char* kJson = "application/json";

TEST(RouteError, EachFailureAndItsReply) {
    struct Case {
        std::string name;
        std::exception_ptr failure;
        unsigned status;
        std::string content_type;  // "" for none
        std::string body;
    };
    const std::vector<Case> cases = {
        {"bad request", thrown(routes::BadRequest("Invalid session id")), 400, kJson,
         R"({"error":"Invalid session id"})"},
        {"not found", thrown(routes::NotFound("Session not found")), 404, kJson, R"({"error":"Session not found"})"},
        {"not found without a sentence has no body", thrown(routes::NotFound()), 404, "", ""},
        {"conflict", thrown(routes::Conflict("Entry changed elsewhere. Refresh before saving")), 409, kJson,
         R"({"error":"Entry changed elsewhere. Refresh before saving"})"},
        {"internal error", thrown(routes::InternalError("Could not load history")), 500, kJson,
         R"({"error":"Could not load history"})"},
        {"unavailable", thrown(routes::Unavailable("Could not open Settings. Run kivo settings to try again.")), 503,
         kJson, R"({"error":"Could not open Settings. Run kivo settings to try again."})"},
        {"extra members go beside the sentence", thrown(routes::BadRequest("unknown theme", Json{{"ok", false}})), 400,
         kJson, R"({"error":"unknown theme","ok":false})"},
        {"in key order", thrown(routes::BadRequest("tool is invalid", Json{{"directory", "/home/u/.config/kivo/tools.d"}})),
         400, kJson, R"({"directory":"/home/u/.config/kivo/tools.d","error":"tool is invalid"})"},
        {"the kind decides, not the type", thrown(routes::RouteError(routes::RouteError::Kind::Conflict, "stale")), 409,
         kJson, R"({"error":"stale"})"},
        {"a body reader's refusal as it is", thrown(web::Refusal(web::text(422, "Failed to deserialize"))), 422,
         std::string(web::kPlainText), "Failed to deserialize"},
    };
    for (const auto& c : cases) {
        auto reply = routes::reply_to(c.failure);
        EXPECT_EQ(reply.status, c.status) << c.name;
        const std::string* type = reply.header("content-type");
        EXPECT_EQ(type ? *type : "", c.content_type) << c.name;
        EXPECT_EQ(reply.payload(), c.body) << c.name;
    }
}

TEST(RouteError, AnythingElseGoesOnToTheFrame) {
    // The frame logs it and answers 500 with its sentence; an abort ends the
    // request instead.
    for (auto failure : {thrown(Error("database is locked")), thrown(std::runtime_error("type must be string")), abort_error()}) {
        try {
            (void)routes::reply_to(failure);
            ADD_FAILURE() << "answered";
        } catch (...) {
            EXPECT_EQ(std::current_exception(), failure);
        }
    }
}

// What a step's failure comes out of a helper as: the reply it maps to, or
// "goes on" when the very failure came out unchanged.
std::string outcome(std::exception_ptr out, std::exception_ptr in) {
    if (out == in) return "goes on";
    auto reply = routes::reply_to(out);
    return std::to_string(reply.status) + " " + std::string(reply.payload());
}

template <class F>
std::exception_ptr failure_of(F run) {
    try {
        run();
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "nothing thrown";
    return nullptr;
}

runtime::Awaitable<void> failing(std::exception_ptr failure) {
    std::rethrow_exception(failure);
    co_return;
}

TEST(RouteError, WhatTheStepHelpersLetThrough) {
    struct Case {
        std::string name;
        std::exception_ptr failure;
        std::string errors_as_bad_request;   // refuse_errors<BadRequest>
        std::string failures_as_internal;    // refuse_failures(InternalError("Could not read dictionary"))
    };
    const std::vector<Case> cases = {
        {"a kivo::Error", thrown(Error("entry is invalid")), R"(400 {"error":"entry is invalid"})",
         R"(500 {"error":"Could not read dictionary"})"},
        {"a refusal already made", thrown(routes::Conflict("Entry changed elsewhere")), "goes on", "goes on"},
        {"another exception", thrown(std::runtime_error("disk I/O error")), "goes on",
         R"(500 {"error":"Could not read dictionary"})"},
        {"an abort", abort_error(), "goes on", "goes on"},
    };
    runtime::Runtime rt(2);
    const routes::InternalError unread("Could not read dictionary");
    for (const auto& c : cases) {
        auto step = [&c] { std::rethrow_exception(c.failure); };
        auto errors_now = failure_of([&] { routes::refuse_errors<routes::BadRequest>(step); });
        auto errors_awaited = failure_of([&] { rt.block_on(routes::refuse_errors<routes::BadRequest>(failing(c.failure))); });
        auto failures_now = failure_of([&] { routes::refuse_failures(step, unread); });
        auto failures_awaited = failure_of([&] { rt.block_on(routes::refuse_failures(failing(c.failure), unread)); });
        EXPECT_EQ(outcome(errors_now, c.failure), c.errors_as_bad_request) << c.name;
        EXPECT_EQ(outcome(errors_awaited, c.failure), c.errors_as_bad_request) << c.name << " (awaited)";
        EXPECT_EQ(outcome(failures_now, c.failure), c.failures_as_internal) << c.name;
        EXPECT_EQ(outcome(failures_awaited, c.failure), c.failures_as_internal) << c.name << " (awaited)";
    }
}

}  // namespace
}  // namespace kivo::http::testing
