#pragma once

#include <QString>

namespace quorvel::server {

// How a request to a service ended, in the service's own terms. Services report these; how each one
// looks on the wire (envelope code, HTTP status) is decided in http/ServiceAnswer alone.
enum class Outcome {
    Ok,
    Invalid,        // the request itself is wrong: a missing or malformed field, an unsupported pair
    Unauthorized,   // no valid credentials
    Forbidden,      // credentials of a kind this server does not serve
    NotFound,       // nothing is configured for what was asked
    TooLarge,       // over a configured size limit
    Throttled,      // asked again too soon
    UpstreamFailed, // a remote service gave no usable answer
    Unavailable,    // storage or an engine cannot serve now
    TimedOut,       // an engine or a remote service took longer than allowed
};

// A stable name for logs and test output.
inline const char* outcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::Invalid:
        return "invalid";
    case Outcome::Unauthorized:
        return "unauthorized";
    case Outcome::Forbidden:
        return "forbidden";
    case Outcome::NotFound:
        return "not_found";
    case Outcome::TooLarge:
        return "too_large";
    case Outcome::Throttled:
        return "throttled";
    case Outcome::UpstreamFailed:
        return "upstream_failed";
    case Outcome::Unavailable:
        return "unavailable";
    case Outcome::TimedOut:
        return "timed_out";
    }
    return "unknown";
}

// A request turned away, with the reason its caller sees.
struct Refusal {
    Outcome outcome = Outcome::Invalid;
    QString reason;
};

} // namespace quorvel::server
