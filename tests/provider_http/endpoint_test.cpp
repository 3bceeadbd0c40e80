#include <gtest/gtest.h>

#include "provider_http/endpoint.hpp"
#include "support/support.hpp"

namespace kivo::provider_http {
namespace {

using test::message_of;
using test::ScopedEnv;
using test::TempHome;

TEST(Endpoint, BuiltInAddressesWithoutOverrides) {
    TempHome home;
    EXPECT_EQ(endpoint(kSonioxStreamUrl), "wss://stt-rt.soniox.com/transcribe-websocket");
    EXPECT_EQ(endpoint(kSonioxModelsUrl), "https://api.soniox.com/v1/models");
    EXPECT_EQ(endpoint(kCerebrasChatCompletionsUrl), "https://api.cerebras.ai/v1/chat/completions");
    EXPECT_EQ(endpoint(kCerebrasModelsUrl), "https://api.cerebras.ai/v1/models");
    ScopedEnv empty("KIVO_CEREBRAS_API_BASE", "");
    EXPECT_EQ(endpoint(kCerebrasModelsUrl), "https://api.cerebras.ai/v1/models");
}

TEST(Endpoint, OverridesReplaceTheBase) {
    TempHome home;
    struct Case {
        const char* variable;
        const char* value;
        std::string_view address;
        const char* expected;
    };
    const Case cases[] = {
        {"KIVO_CEREBRAS_API_BASE", "http://127.0.0.1:8123", kCerebrasChatCompletionsUrl,
         "http://127.0.0.1:8123/v1/chat/completions"},
        {"KIVO_CEREBRAS_API_BASE", "http://localhost:8123/", kCerebrasModelsUrl, "http://localhost:8123/v1/models"},
        {"KIVO_CEREBRAS_API_BASE", "http://127.8.9.10", kCerebrasModelsUrl, "http://127.8.9.10/v1/models"},
        {"KIVO_CEREBRAS_API_BASE", "http://[::1]:9", kCerebrasModelsUrl, "http://[::1]:9/v1/models"},
        {"KIVO_CEREBRAS_API_BASE", "https://proxy.example.org/cerebras", kCerebrasChatCompletionsUrl,
         "https://proxy.example.org/cerebras/v1/chat/completions"},
        {"KIVO_SONIOX_API_BASE", "https://soniox.internal:8443", kSonioxModelsUrl,
         "https://soniox.internal:8443/v1/models"},
        {"KIVO_SONIOX_STREAM_BASE", "ws://127.0.0.1:4000", kSonioxStreamUrl,
         "ws://127.0.0.1:4000/transcribe-websocket"},
        {"KIVO_SONIOX_STREAM_BASE", "wss://stt.test:4443", kSonioxStreamUrl,
         "wss://stt.test:4443/transcribe-websocket"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.variable, c.value);
        EXPECT_EQ(endpoint(c.address), c.expected) << c.variable << "=" << c.value;
    }
    // Each variable moves only its own provider.
    ScopedEnv stream("KIVO_SONIOX_STREAM_BASE", "ws://127.0.0.1:4000");
    EXPECT_EQ(endpoint(kSonioxModelsUrl), "https://api.soniox.com/v1/models");
    EXPECT_EQ(endpoint(kCerebrasModelsUrl), "https://api.cerebras.ai/v1/models");
}

TEST(Endpoint, RefusesOverridesThatWouldSendAKeyInTheClear) {
    TempHome home;
    const std::string cerebras = "KIVO_CEREBRAS_API_BASE must be an https:// address (http:// only for a loopback host)";
    const std::string stream = "KIVO_SONIOX_STREAM_BASE must be a wss:// address (ws:// only for a loopback host)";
    struct Case {
        const char* variable;
        const char* value;
        std::string_view address;
        std::string message;
    };
    const Case cases[] = {
        {"KIVO_CEREBRAS_API_BASE", "http://example.org", kCerebrasChatCompletionsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "http://127.0.0.1.example.org", kCerebrasModelsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "http://127.0.0.1x:8000", kCerebrasModelsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "http://localhost.example.org", kCerebrasModelsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "http://128.0.0.1", kCerebrasModelsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "ws://127.0.0.1:1", kCerebrasModelsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "ftp://127.0.0.1", kCerebrasModelsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "127.0.0.1:8000", kCerebrasModelsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "https://user:secret@api.example.org", kCerebrasModelsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "https://api.example.org/?x=1", kCerebrasModelsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "https://api.example.org/#f", kCerebrasModelsUrl, cerebras},
        {"KIVO_CEREBRAS_API_BASE", "https://", kCerebrasModelsUrl, cerebras},
        {"KIVO_SONIOX_STREAM_BASE", "ws://stt.example.org", kSonioxStreamUrl, stream},
        {"KIVO_SONIOX_STREAM_BASE", "https://stt.example.org", kSonioxStreamUrl, stream},
        {"KIVO_SONIOX_API_BASE", "http://api.example.org", kSonioxModelsUrl,
         "KIVO_SONIOX_API_BASE must be an https:// address (http:// only for a loopback host)"},
    };
    for (const auto& c : cases) {
        ScopedEnv env(c.variable, c.value);
        EXPECT_EQ(message_of([&] { endpoint(c.address); }), c.message) << c.variable << "=" << c.value;
    }
}

TEST(Endpoint, RefusesAddressesOfNoProvider) {
    TempHome home;
    EXPECT_EQ(message_of([] { endpoint("http://example.org/v1/chat/completions"); }),
              "not a provider address: http://example.org/v1/chat/completions");
    EXPECT_EQ(message_of([] { endpoint("https://api.cerebras.ai.example.org/v1/models"); }),
              "not a provider address: https://api.cerebras.ai.example.org/v1/models");
}

}  // namespace
}  // namespace kivo::provider_http
