#pragma once
// The setup page's key check: asks a provider for its model list with the key
// the user saved, and turns whatever happens into one sentence the user can
// act on. It stores and changes nothing.

#include <string>
#include <string_view>

#include "core/json.hpp"
#include "install_config/install_config.hpp"
#include "provider_http/client.hpp"
#include "runtime/runtime.hpp"

namespace kivo::onboarding {

enum class Provider { Soniox, Cerebras };

// "soniox" or "cerebras", exactly; throws kivo::Error naming the two forms.
Provider provider_from_json(const Json& value);
std::string_view provider_name(Provider provider);  // "soniox", "cerebras"
std::string_view display_name(Provider provider);   // "Soniox", "Cerebras"

inline constexpr std::chrono::seconds kCheckTimeout{12};

// The key check of the saved `keys`: "Add your <Name> key first." without a
// key (blank counts as none) and no request; otherwise validate_at against
// the provider's model list. Throws kivo::Error with the sentence.
runtime::Awaitable<void> check(provider_http::Client client, install_config::ProviderKeys keys, Provider provider);

// One GET of `url` with the key as bearer, bounded by `timeout` from connect
// to the last byte of the body; the reply read under "<name> key check".
runtime::Awaitable<void> validate_at(provider_http::Client client, std::string name, std::string key, std::string url,
                                     runtime::Duration timeout = kCheckTimeout);

}  // namespace kivo::onboarding
