// The gesture rules when requests reach the daemon out of the order of the
// key edges that sent them: Hyprland starts each edge's command without
// waiting for the one before.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "activation_model.hpp"

// Named: the unity build compiles it beside the other gesture tests.
namespace kivo::daemon::engine::out_of_order {
namespace {

using namespace std::chrono_literals;
using model::End;

const Instant t0{std::chrono::hours(1)};

struct Step {
    Gesture gesture;
    std::chrono::milliseconds at;  // received, after t0
};

// Each capture's end, in order, as "stop", "submit" or "double tap"; "running" for one still on.
std::vector<std::string> ends(const model::Engine& e) {
    std::vector<std::string> out;
    for (const auto& c : e.captures) {
        if (!c.end) out.emplace_back("running");
        else out.emplace_back(*c.end == End::Stop ? "stop" : *c.end == End::Submit ? "submit" : "double tap");
    }
    return out;
}

// Requests in the order received, the tick every 60 ms between them, and the
// dictation finished (pasted) `finish` after each stop.
model::Engine replay(const std::vector<Step>& steps, bool voice_actions = true,
                     std::chrono::milliseconds finish = 300ms) {
    model::Engine e;
    e.voice_actions_enabled = voice_actions;
    std::optional<Instant> finishes;
    Instant tick = t0;
    auto until = [&](Instant at) {
        for (; tick <= at; tick += 60ms) {
            if (finishes && *finishes <= tick) {
                e.finished();
                finishes.reset();
            }
            auto before = e.captures.empty() ? std::optional<End>() : e.captures.back().end;
            e.tick(tick);
            if (!e.captures.empty() && e.captures.back().end != before) finishes = tick + finish;
        }
        if (finishes && *finishes <= at) {
            e.finished();
            finishes.reset();
        }
    };
    for (const auto& s : steps) {
        until(t0 + s.at);
        auto count = e.captures.size();
        auto before = e.captures.empty() ? std::optional<End>() : e.captures.back().end;
        e.gesture(s.gesture, t0 + s.at);
        bool ended = e.captures.size() == count && !e.captures.empty() && e.captures.back().end != before;
        if (ended && *e.captures.back().end != End::DoubleTap) finishes = t0 + s.at + finish;
    }
    until(t0 + steps.back().at + 2s);
    return e;
}

using G = Gesture;

// A release that ended nothing used to be kept for a second and to make the
// next press a tap: the next push-to-talk went on hands-free, and letting go
// of Super pasted it with Return.
TEST(ActivationOrder, AHoldAfterAReleaseThatEndedNothingStopsAtItsRelease) {
    struct Case {
        const char* name;
        bool voice_actions;
        std::vector<Step> before;  // then a press, held 1.3 s, and the keys let go
        std::vector<std::string> ends_before;
        std::chrono::milliseconds hold_from;
    };
    const Case cases[] = {
        {"0.5 s after a double tap", true,
         {{G::Press, 0ms}, {G::Release, 150ms}, {G::Press, 300ms}, {G::Release, 400ms}, {G::SuperRelease, 450ms}},
         {"double tap"}, 950ms},
        {"after a voice action refused as disabled", false,
         {{G::ExecutePress, 0ms}, {G::Release, 120ms}, {G::SuperRelease, 160ms}},
         {}, 400ms},
        {"after a hands-free stop whose key was held until the paste was done", true,
         {{G::Press, 0ms}, {G::Release, 150ms}, {G::SuperRelease, 200ms}, {G::Press, 2000ms},
          {G::Release, 2600ms}, {G::SuperRelease, 2650ms}},
         {"stop"}, 3000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto steps = c.before;
        steps.push_back({G::Press, c.hold_from});
        steps.push_back({G::Release, c.hold_from + 1300ms});
        steps.push_back({G::SuperRelease, c.hold_from + 1340ms});
        auto e = replay(steps, c.voice_actions);
        auto expected = c.ends_before;
        expected.emplace_back("stop");
        EXPECT_EQ(ends(e), expected);
        EXPECT_EQ(e.captures.back().ended, t0 + c.hold_from + 1300ms) << "stopped at its release";
        EXPECT_FALSE(e.captures.back().tapped);
    }
}

// Only what a release ahead of its own press can look like makes a tap:
// received at most kOvertake before the press, with nothing between.
TEST(ActivationOrder, AReleaseAheadOfItsPressIsATapOnlyRightBeforeItAndWithNothingBetween) {
    struct Case {
        const char* name;
        std::vector<Step> steps;  // ends with the press; its capture is the last
        bool tap;
    };
    const Case cases[] = {
        {"together", {{G::Release, 0ms}, {G::Press, 0ms}}, true},
        {"by the window", {{G::Release, 0ms}, {G::Press, kOvertake}}, true},
        {"Super's release between: the same letting go", {{G::Release, 0ms}, {G::SuperRelease, 2ms}, {G::Press, 5ms}},
         true},
        {"voice action", {{G::Release, 0ms}, {G::ExecutePress, 20ms}}, true},
        {"past the window", {{G::Release, 0ms}, {G::Press, kOvertake + 1ms}}, false},
        {"a second later", {{G::Release, 0ms}, {G::Press, 999ms}}, false},
        {"a stop between", {{G::Release, 0ms}, {G::Stop, 1ms}, {G::Press, 5ms}}, false},
        {"a refused press between",
         {{G::Press, 0ms}, {G::Release, 1500ms}, {G::Release, 1600ms}, {G::Press, 1601ms}, {G::Press, 1602ms}}, false},
        {"the release of a refused press", {{G::ExecutePress, 0ms}, {G::Release, 100ms}, {G::Press, 110ms}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = replay(c.steps, std::string(c.name) != "the release of a refused press");
        ASSERT_FALSE(e.captures.empty());
        EXPECT_EQ(e.captures.back().tapped, c.tap);
    }
    // The tap made so ends as any other: Super's release after the window submits.
    auto e = replay({{G::Release, 0ms}, {G::Press, 10ms}, {G::SuperRelease, 900ms}});
    EXPECT_EQ(ends(e), std::vector<std::string>{"submit"});
    // A hold whose release overtook its press cannot be told from a stray:
    // Super's release, still to come, ends the hold.
    e = replay({{G::Release, 0ms}, {G::Press, 200ms}, {G::SuperRelease, 1500ms}});
    EXPECT_EQ(ends(e), std::vector<std::string>{"stop"});
}

// A double tap's second press can reach the daemon after Super's release.
TEST(ActivationOrder, ADoubleTapsSecondPressBehindSupersReleaseStillDoubleTaps) {
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after a press at 0 and its release at 100 ms
        std::vector<std::string> ends;
    };
    const Case cases[] = {
        {"in order", {{G::Press, 300ms}, {G::Release, 420ms}, {G::SuperRelease, 560ms}}, {"double tap"}},
        // Held up behind Super's release by up to kOvertake: made by 480 ms.
        {"Super's release first", {{G::SuperRelease, 505ms}, {G::Press, 540ms}, {G::Release, 541ms}}, {"double tap"}},
        {"its release first",
         {{G::Release, 420ms}, {G::SuperRelease, 560ms}, {G::Press, 900ms}}, {"double tap"}},
        // A press made after the window but before Super came up stops, as in order.
        {"a late press before Super's release", {{G::SuperRelease, 700ms}, {G::Press, 740ms}}, {"stop"}},
        // Once Super's release had its wait, a later press is a press of its own.
        {"a press after the wait", {{G::SuperRelease, 560ms}, {G::Press, 560ms + kOvertake}}, {"submit"}},
        {"Super's release alone", {{G::SuperRelease, 560ms}}, {"submit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps{{G::Press, 0ms}, {G::Release, 100ms}};
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        EXPECT_EQ(ends(replay(steps)), c.ends);
    }
    // The second press ahead of the first release: that release came first.
    EXPECT_EQ(ends(replay({{G::Press, 0ms}, {G::Press, 300ms}, {G::Release, 301ms}, {G::Release, 420ms}})),
              std::vector<std::string>{"double tap"});
    // The wait is short: the tick stops with submit once it is over.
    model::Engine e;
    e.gesture(G::Press, t0);
    e.gesture(G::Release, t0 + 100ms);
    e.gesture(G::SuperRelease, t0 + 600ms);
    e.tick(t0 + 600ms + kOvertake - 1ms);
    EXPECT_FALSE(e.captures.back().end);
    e.tick(t0 + 600ms + kOvertake);
    EXPECT_EQ(e.captures.back().end, End::Submit);
    // Any other request after Super's release comes after its stop.
    e = {};
    e.gesture(G::Press, t0);
    e.gesture(G::Release, t0 + 100ms);
    e.gesture(G::SuperRelease, t0 + 600ms);
    e.gesture(G::Toggle, t0 + 601ms);
    EXPECT_EQ(ends(e), std::vector<std::string>{"submit"});
    EXPECT_EQ(e.refusals, std::vector<std::string>{"A dictation is already active"});
}

// Super let go before the chord's key: Super's release ends the tap, and the
// key's own release after it is not a press on its way.
TEST(ActivationOrder, TheKeysReleaseAfterSupersStoodInForItEndsNothing) {
    auto e = replay({{G::Press, 0ms}, {G::SuperRelease, 100ms}, {G::Release, 400ms}, {G::Press, 900ms}});
    EXPECT_EQ(ends(e), std::vector<std::string>{"stop"}) << "the second press stops; it is no double tap";
    // Reported twice for one key-up: neither is a press on its way.
    e = replay({{G::Press, 0ms}, {G::Release, 100ms}, {G::Release, 102ms}, {G::Press, 900ms}});
    EXPECT_EQ(ends(e), std::vector<std::string>{"stop"});
}

// ---------------------------------------------------------------------------
// Seeded random sequences of whole gestures, each request's arrival jittered
// by up to kOvertake, replayed against the rules.

enum class Kind { Hold, Tap, TapThenSuper, DoubleTap, VoiceHold, StopRequest, LateDoubleTap };

struct Sent {
    Gesture gesture;
    std::chrono::milliseconds sent;
    std::chrono::milliseconds received;
    int by;  // the user's gesture that sent it
};

struct Made {
    Kind kind;
    std::vector<std::size_t> requests;  // indices into the sent requests
};

const char* name(Kind k) {
    switch (k) {
        case Kind::Hold: return "hold";
        case Kind::Tap: return "tap";
        case Kind::TapThenSuper: return "tap, Super later";
        case Kind::DoubleTap: return "double tap";
        case Kind::LateDoubleTap: return "double tap, second press late";
        case Kind::VoiceHold: return "voice action held";
        case Kind::StopRequest: return "kivo stop";
    }
    return "?";
}

const char* name(Gesture g) {
    switch (g) {
        case G::Press: return "press";
        case G::ExecutePress: return "execute-press";
        case G::Release: return "release";
        case G::SuperRelease: return "super-release";
        case G::Stop: return "stop";
        default: return "other";
    }
}

TEST(ActivationOrder, RandomGesturesInJitteredOrderKeepTheirMeaning) {
    for (unsigned seed = 1; seed <= 3000; ++seed) {
        std::mt19937 rng(seed);
        auto ms = [&](int lo, int hi) { return std::chrono::milliseconds(std::uniform_int_distribution(lo, hi)(rng)); };
        auto chance = [&](double p) { return std::bernoulli_distribution(p)(rng); };
        bool voice_actions = chance(0.5);

        std::vector<Sent> sent;
        std::vector<Made> made;
        std::chrono::milliseconds at{0};
        auto send = [&](Gesture g, std::chrono::milliseconds when) {
            made.back().requests.push_back(sent.size());
            // Most requests come at once; some are held up by up to kOvertake.
            auto delay = chance(0.7) ? ms(0, 2) : ms(0, int(kOvertake.count()));
            sent.push_back({g, when, when + delay, int(made.size()) - 1});
            at = std::max(at, when);
        };
        // Chord let go: the key and Super, either first; under main's rules
        // Super first sends only the chord's release.
        auto let_go = [&](std::chrono::milliseconds when) {
            switch (std::uniform_int_distribution(0, 2)(rng)) {
                case 0: send(G::Release, when); send(G::SuperRelease, when + ms(0, 150)); break;
                case 1: send(G::SuperRelease, when); send(G::Release, when + ms(0, 150)); break;
                default: send(G::Release, when); break;
            }
        };
        int count = std::uniform_int_distribution(3, 9)(rng);
        for (int i = 0; i < count; ++i) {
            // Keys go down again well after the last came up.
            auto from = at + ms(200, 1500);
            auto kind = Kind(std::uniform_int_distribution(0, 5)(rng));
            made.push_back({kind, {}});
            switch (kind) {
                case Kind::Hold:
                    send(G::Press, from);
                    let_go(from + ms(1000 + int(kOvertake.count()) * 2, 2500));
                    break;
                case Kind::Tap:
                    send(G::Press, from);
                    let_go(from + ms(20, 900));
                    break;
                case Kind::TapThenSuper:
                    send(G::Press, from);
                    send(G::Release, from + ms(20, 900));
                    send(G::SuperRelease, at + ms(400 + int(kOvertake.count()) * 2, 1500));
                    break;
                case Kind::DoubleTap: {
                    send(G::Press, from);
                    auto up = from + ms(20, 250);
                    send(G::Release, up);
                    // Within the window however late it arrives, or only as made.
                    bool sure = chance(0.5);
                    auto again = up + (sure ? ms(40, 400 - int(kOvertake.count())) : ms(300, 400));
                    made.back().kind = sure ? Kind::DoubleTap : Kind::LateDoubleTap;
                    send(G::Press, again);
                    // Quick: the chord let go at once after the second press.
                    bool quick = chance(0.5);
                    auto up2 = again + (quick ? ms(20, 50) : ms(30, 200));
                    send(G::Release, up2);
                    send(G::SuperRelease, up2 + (quick ? ms(0, 30) : ms(0, 400)));
                    break;
                }
                case Kind::VoiceHold:  // refused while voice actions are off
                    send(G::ExecutePress, from);
                    let_go(from + ms(1000 + int(kOvertake.count()) * 2, 2500));
                    break;
                case Kind::StopRequest:
                    send(G::Stop, from);
                    break;
                case Kind::LateDoubleTap:  // only ever made from a double tap above
                    break;
            }
            // Sometimes the keys are held while the dictation is finished.
            if (chance(0.2)) at += 1500ms;
        }

        std::vector<std::size_t> order(sent.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](auto a, auto b) { return sent[a].received < sent[b].received; });

        std::vector<std::size_t> position(sent.size());
        for (std::size_t k = 0; k < order.size(); ++k) position[order[k]] = k;

        // Replay, noting which capture each request started and what each saw.
        model::Engine e;
        e.voice_actions_enabled = voice_actions;
        std::vector<int> started(sent.size(), 0);         // the capture a request started
        std::vector<bool> tapped_after(sent.size(), false);
        std::vector<std::optional<End>> end_seen(sent.size());  // of the capture it started, once handled
        std::optional<Instant> finishes;
        Instant tick = t0;
        auto finish_after = std::chrono::milliseconds(std::uniform_int_distribution(100, 1200)(rng));
        auto until = [&](Instant when) {
            for (; tick <= when; tick += 60ms) {
                if (finishes && *finishes <= tick) {
                    e.finished();
                    finishes.reset();
                }
                bool running = e.view.capture_active;
                e.tick(tick);
                if (running && !e.view.capture_active) finishes = tick + finish_after;
            }
        };
        for (auto i : order) {
            until(t0 + sent[i].received);
            if (finishes && *finishes <= t0 + sent[i].received) {
                e.finished();
                finishes.reset();
            }
            bool running = e.view.capture_active;
            auto count_before = e.captures.size();
            e.gesture(sent[i].gesture, t0 + sent[i].received);
            if (e.captures.size() > count_before) started[i] = e.captures.back().number;
            if (running && !e.view.capture_active && e.captures.back().end != End::DoubleTap)
                finishes = t0 + sent[i].received + finish_after;
            tapped_after[i] = e.view.capture_active && e.captures.back().tapped;
            // The end of the capture this request's gesture started, as seen now.
            auto first = made[std::size_t(sent[i].by)].requests[0];
            if (started[first]) end_seen[i] = e.captures[std::size_t(started[first]) - 1].end;
        }
        until(t0 + at + 3s);

        std::ostringstream trace;
        trace << "seed " << seed << (voice_actions ? "" : ", voice actions off") << "\n";
        for (std::size_t g = 0; g < made.size(); ++g) {
            trace << "  " << g << " " << name(made[g].kind) << ":";
            for (auto r : made[g].requests)
                trace << " " << name(sent[r].gesture) << " sent " << sent[r].sent.count() << " got "
                      << sent[r].received.count();
            trace << "\n";
        }
        trace << "  captures:";
        for (auto s : ends(e)) trace << " " << s;

        // The capture a gesture's first request started, if it did.
        auto capture_of = [&](const Made& m) -> const model::Capture* {
            auto first = m.requests[0];
            return started[first] ? &e.captures[std::size_t(started[first]) - 1] : nullptr;
        };
        for (const auto& m : made) {
            const auto* c = capture_of(m);
            if (!c) continue;
            switch (m.kind) {
                case Kind::Hold:
                case Kind::VoiceHold: {
                    // Stops, without submit, at the first of its releases.
                    std::size_t first_release = m.requests[1];
                    for (auto r : m.requests)
                        if (r != m.requests[0] && sent[r].received < sent[first_release].received) first_release = r;
                    ASSERT_EQ(end_seen[first_release], End::Stop) << "a hold ends at its release\n" << trace.str();
                    break;
                }
                case Kind::Tap: {
                    // Its release handled before its press, by at most
                    // kOvertake, nothing but Super's release between.
                    auto press = m.requests[0];
                    bool overtaken = false;
                    for (auto r : m.requests) {
                        if (sent[r].gesture != G::Release || position[r] > position[press] ||
                            sent[press].received - sent[r].received > kOvertake)
                            continue;
                        overtaken = true;
                        for (auto k = position[r] + 1; k < position[press]; ++k)
                            if (sent[order[k]].gesture != G::SuperRelease) overtaken = false;
                    }
                    if (overtaken) {
                        ASSERT_TRUE(tapped_after[press]) << "a tap whose release came first is a tap\n" << trace.str();
                    }
                    ASSERT_NE(c->end, End::Submit) << "no Return without Super's release after the window\n"
                                                   << trace.str();
                    break;
                }
                case Kind::TapThenSuper:
                    ASSERT_EQ(c->end, End::Submit) << "Super's release after the window submits\n" << trace.str();
                    break;
                case Kind::DoubleTap:
                    ASSERT_EQ(c->end, End::DoubleTap) << "a double tap throws its capture away\n" << trace.str();
                    break;
                case Kind::LateDoubleTap:
                    ASSERT_NE(c->end, End::Submit) << "a double tap presses no Return\n" << trace.str();
                    break;
                case Kind::StopRequest:
                    ADD_FAILURE() << "started nothing\n" << trace.str();
                    break;
            }
        }
        // Return only after a tap, by Super's release.
        for (const auto& c : e.captures) {
            if (c.end == End::Submit) {
                ASSERT_TRUE(c.tapped) << "submitted without a tap\n" << trace.str();
            }
        }
    }
}

}  // namespace
}  // namespace kivo::daemon::engine::out_of_order
