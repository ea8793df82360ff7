#pragma once
// The network check of the settings page: one small request to the hub's
// model list through the configured proxy, and what came of it.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/command.hpp"
#include "net/settings_source.hpp"

namespace kelno {
class AppContext;
}

namespace kelno::net {

struct ProbeLimits {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{20'000};
};

struct ProbeReport {
    std::string endpoint;  // the hub endpoint probed
    bool ok = false;       // a response with a 2xx status arrived
    int status = 0;        // its status; 0 when no response arrived
    std::uint64_t ms = 0;  // from just before the client was built to the head or the failure
    bool proxy_configured = false;
    std::string detail;  // "соединение работает", "сервер ответил <status>", or the client's error
};

// Probes the hub. Fails only when the client cannot be built (the cause
// alone, e.g. a proxy the library refuses); a request that gets no response
// is a report with status 0.
Result<ProbeReport> probe_hub(const ProbeLimits& limits = {},
                              const SettingsSource& settings = no_account_settings);

// The report as the page reads it: endpoint, ok, status, ms,
// proxyConfigured, detail, in that order.
std::string probe_report_json(const ProbeReport& report);

// A status code with its standard reason phrase ("404 Not Found"), or the
// code and "<unknown status code>".
std::string status_text(int code);

// The command: the login check, then the probe with the signed-in account's
// network settings, answered as JSON.
CommandResult network_probe(const AppContext& app, const ProbeLimits& limits = {});

}  // namespace kelno::net
