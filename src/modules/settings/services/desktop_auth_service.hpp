#pragma once
// The desktop's sign-in to the web studio: the request is posted to the login relay of the
// environment in effect and its status and JSON body come back unchanged. Nothing is kept or
// logged: not the password, not the body sent, not a token in the reply.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/json_codec.hpp"

namespace studio {

struct DesktopStudioLoginRequest {
  std::string email;
  std::string password;
  std::int32_t provider = 0;
  std::optional<std::string> intent;
};

template <>
struct RecordFields<DesktopStudioLoginRequest> {
  using T = DesktopStudioLoginRequest;
  static constexpr std::string_view name = "DesktopStudioLoginRequest";
  static constexpr auto fields = std::make_tuple(field("email", &T::email), field("password", &T::password),
                                                 field("provider", &T::provider), field("intent", &T::intent));
};

struct DesktopStudioProxyResponse {
  std::uint16_t status = 0;
  Json body;
};

template <>
struct RecordFields<DesktopStudioProxyResponse> {
  using T = DesktopStudioProxyResponse;
  static constexpr std::string_view name = "DesktopStudioProxyResponse";
  static constexpr auto fields = std::make_tuple(field("status", &T::status), field("body", &T::body));
};

namespace DesktopStudioAuthService {

inline constexpr std::chrono::milliseconds kLoginTimeout{20000};

// Any status is a result (a refused login is 401 with the relay's object); errors are failing
// to read the settings, to reach the relay, to read its reply, or a reply that is not JSON.
// Redirects are never followed: a 307 or 308 would post the password to another origin.
std::expected<DesktopStudioProxyResponse, std::string> login_via_studio(const DesktopStudioLoginRequest& request);

// The same with another total time-out (tests).
std::expected<DesktopStudioProxyResponse, std::string> login_via_studio(const DesktopStudioLoginRequest& request,
                                                                        std::chrono::milliseconds timeout);

}  // namespace DesktopStudioAuthService

}  // namespace studio
