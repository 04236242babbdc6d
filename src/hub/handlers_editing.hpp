// The catalog editing API: list, save and delete providers, models and endpoints.
// Save bodies are read loosely (texts, integers through toInt, arrays through toJsonArray);
// deletes of providers and models are refused while an endpoint still names them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "hub/catalog_store.hpp"
#include "hub/handlers.hpp"
#include "net/exchange.hpp"

namespace ombrix::hub {

inline constexpr std::string_view kProviderRequired = "id 与 name 必填";
inline constexpr std::string_view kModelRequired = "id 与 display_name 必填";
inline constexpr std::string_view kEndpointRequired = "model_id / provider_id / upstream_model 必填";
inline constexpr std::string_view kProviderInUse = "仍有端点引用该提供商，请先删除端点";
inline constexpr std::string_view kModelInUse = "仍有端点引用该模型，请先删除端点";
inline constexpr std::string_view kBadLink = "base_url / signup_url / home_url 须为 http:// 或 https:// 地址";

// The save bodies with their defaults applied. Errors have code Errc::badRequest and the
// reply text: kBadParams for a body that is not a JSON object, the required-member text,
// or kBadLink for a provider address that is neither empty nor http(s) (isWebLink).
Result<ProviderRow> parseProviderBody(std::string_view body);
Result<ModelRow> parseModelBody(std::string_view body);
Result<EndpointSave> parseEndpointBody(std::string_view body);

// A path parameter as a row number; anything but an optional sign and decimal digits is 0.
std::int64_t pathRowId(std::string_view text);

net::awaitable<void> handleListProviders(Server& s, net::Exchange& ex);
net::awaitable<void> handleSaveProvider(Server& s, net::Exchange& ex);
net::awaitable<void> handleDeleteProvider(Server& s, net::Exchange& ex);
net::awaitable<void> handleListModels(Server& s, net::Exchange& ex);
net::awaitable<void> handleSaveModel(Server& s, net::Exchange& ex);
net::awaitable<void> handleDeleteModel(Server& s, net::Exchange& ex);
net::awaitable<void> handleListEndpoints(Server& s, net::Exchange& ex);
net::awaitable<void> handleSaveEndpoint(Server& s, net::Exchange& ex);
net::awaitable<void> handleDeleteEndpoint(Server& s, net::Exchange& ex);

}  // namespace ombrix::hub
