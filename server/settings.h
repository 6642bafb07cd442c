// The server's numeric settings from the environment: a queue budget and two deadlines. Each is
// a whole number in a stated range; unset or empty means the setting's default. Start-up checks
// every one of them before anything is written, so a mistyped value stops the server with a
// sentence instead of being replaced by the default without a word.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace server::settings {

/// One numeric environment setting and the values it accepts.
struct WholeSetting {
  std::string_view name;
  std::uint64_t min;
  std::uint64_t max;
};

/// The bytes of unsent frames all connections may hold together. The floor holds four of the
/// largest frames a client may send (4 x 5 MiB), so that one large message and its echoes fit.
inline constexpr WholeSetting kMaxQueuedBytes{"TARNWELL_MAX_QUEUED_BYTES", std::uint64_t{20} << 20, UINT64_MAX};
/// How long an upgraded chat websocket may stay without registering; at most a day, which also
/// keeps the deadline far from the clock's range.
inline constexpr WholeSetting kRegistrationTimeoutSeconds{"TARNWELL_REGISTRATION_TIMEOUT_SECONDS", 1, 86'400};
/// How long a member that holds a sender back may take nothing before it is ended.
inline constexpr WholeSetting kStallTimeoutSeconds{"TARNWELL_STALL_TIMEOUT_SECONDS", 1, 3'600};

/// Every numeric setting the server reads, in the order start-up checks them.
inline constexpr WholeSetting kNumericSettings[] = {kMaxQueuedBytes, kRegistrationTimeoutSeconds,
                                                    kStallTimeoutSeconds};

/// The whole number in the environment variable `name`: nothing when it is unset or empty, the
/// number when it is written in decimal digits only and lies in [`min`, `max`], else the one
/// sentence that names the variable, its value and what is accepted.
std::expected<std::optional<std::uint64_t>, std::string> positive_whole(std::string_view name, std::uint64_t min,
                                                                        std::uint64_t max);

/// The same for one of the settings above.
std::expected<std::optional<std::uint64_t>, std::string> read(const WholeSetting& setting);

/// The refusal of the first setting in `settings` whose value is not accepted, else nothing.
std::optional<std::string> first_refusal(std::span<const WholeSetting> settings = kNumericSettings);

}  // namespace server::settings
