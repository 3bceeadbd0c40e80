/*
 * Does two separate jobs around the focused-text context of a session. The pure half reads a
 * session record, decides whether its correction request carried the field's text, and writes that
 * verdict into the diagnostics part of the context JSON. The other half, collect, first reads the
 * rejected dictionary terms, then runs the desktop collector under a deadline, and posts whatever
 * came out as one message to the engine. It works on values handed to it and answers by message,
 * so it touches no session state itself.
 */
#include "daemon/engine/capture/context_collection.hpp"

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "desktop_port/port.hpp"
#include "runtime/task.hpp"
#include "store/session_record.hpp"

namespace kivo::daemon::engine::capture::context_collection {

namespace {

// Indexing creates a missing member as null, and the check then turns null or another non-object
// into an empty object. An existing object keeps its members, so calls can be chained to build a
// nested path.
Json& object_member(Json& object, const char* key) {
    Json& member = object[key];
    if (!member.is_object()) member = Json::object();
    return member;
}

// Walks down one key at a time by pointer, without copying or creating anything. A missing key, a
// non-object on the way or a final value that is not a string all give "not_observed".
std::string eligibility_reason(const Json& context) {
    const Json* at = &context;
    for (const char* key : {"focused_text_diagnostics", "correction", "eligibility_reason"}) {
        if (!at->is_object()) return "not_observed";
        auto it = at->find(key);
        if (it == at->end()) return "not_observed";
        at = &*it;
    }
    return at->is_string() ? at->get<std::string>() : "not_observed";
}

}  // namespace

bool request_includes_focused_text(const Json& request) {
    if (!request.is_object()) return false;
    auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array()) return false;
    bool untrusted = false;
    bool reference = false;
    for (const auto& message : *messages) {
        if (!message.is_object()) continue;
        auto content = message.find("content");
        if (content == message.end() || !content->is_string()) continue;
        const auto& text = content->get_ref<const std::string&>();
        untrusted = untrusted || text.find(kUntrustedMarker) != std::string::npos;
        reference = reference || text.find(kReferenceMarker) != std::string::npos;
    }
    return untrusted && reference;
}

Json prompt_context(const store::SessionRecord& record) {
    const char* status;
    const char* reason;
    if (!record.llm_request) {
        status = "not_sent";
        reason = record.correction_decision && record.correction_decision->skipped ? "correction_skipped"
                                                                                   : "no_correction_request";
    } else if (request_includes_focused_text(*record.llm_request)) {
        status = "included_in_request";
        reason = "request_prepared";
    } else {
        status = "not_included_in_request";
        reason = "request_prepared_without_context";
    }
    return Json{{"eligibility_reason", eligibility_reason(record.context)}, {"reason", reason}, {"status", status}};
}

void store_prompt_context(Json& context, Json prompt_context) {
    if (!context.is_object()) context = Json::object();
    Json& correction = object_member(object_member(context, "focused_text_diagnostics"), "correction");
    correction["prompt_context"] = std::move(prompt_context);
}

runtime::Awaitable<void> collect(std::string session_id, Json context,
                                 std::shared_ptr<desktop_port::DesktopPort> desktop, dictionary::Service dictionary,
                                 EngineSender engine, runtime::Duration deadline) {
    // Stays empty only when the dictionary could not be read. An empty list is a good answer and
    // still leads to a collection.
    std::optional<std::vector<std::string>> rejected;
    try {
        auto snapshot = co_await dictionary.snapshot();
        rejected = snapshot.rejected_terms();
    } catch (...) {
        // The catch-all also receives the abort of this task, which has to travel on; other errors
        // leave `rejected` empty.
        runtime::rethrow_if_aborted();
    }
    Json collected;
    if (!rejected) {
        collected = Json{{"reason", "dictionary unavailable"}, {"status", "unavailable"}};
    } else {
        auto executor = co_await runtime::asio::this_coro::executor;
        auto work = desktop->collect_context(std::move(context), std::move(*rejected));
        // The handle is this frame's: dropping it abandons a collector still
        // running past the deadline.
        auto task = runtime::spawn(executor, std::move(work));
        bool ended = co_await task.wait_for(deadline);
        if (ended) {
            try {
                collected = co_await task.join();
            } catch (...) {
                runtime::rethrow_if_aborted();
                // The port never fails; a broken one reads as no context.
                collected = Json{{"reason", "collection failed"}, {"status", "unavailable"}};
            }
        } else {
            task.abort();
            collected = Json{{"reason", "collection deadline exceeded"}, {"status", "timeout"}};
        }
    }
    // Each ordinary outcome above, time-out included, has filled `collected` by now, so the engine
    // gets a message for failures too.
    Envelope message(envelope::ContextCollected{std::move(session_id), std::move(collected)});
    // A closed channel: the engine is gone and nobody needs the result.
    (void)co_await engine.send(std::move(message));
}

}  // namespace kivo::daemon::engine::capture::context_collection
