// Secret values of the current task run, for the kit's C++ modules (logging, Sentry hooks, spans,
// failure translation). The Python module `tolva_computer_use._sensitive_data` is a thin layer
// over these functions.
//
// Values are UTF-8 (lone surrogates kept via "surrogatepass"), in masking order: longest first,
// as activated for a run or as returned for an error.
//
// The masking itself (kSecretMask, SecretMask, MaskRanges) is the secret matcher of
// _secret_matcher.hpp, plain C++; this header adds what needs Python.
#pragma once

#include "runtime/python.hpp"
#include "tolva_computer_use/_secret_matcher.hpp"

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu {

namespace nb = nanobind;

using SecretMaskPtr = std::shared_ptr<const SecretMask>;

// The functions below need the GIL.

// The mask of the values active in the current context (empty outside a task run).
SecretMaskPtr active_secret_mask();
// The mask of `values` in the given order (compiled masks are cached by content).
SecretMaskPtr secret_mask_of(std::vector<std::string> values);
// The mask for reporting `error`: the active values plus those captured by every error of its
// chain, longest first; the active mask when `error` is None or invalid.
SecretMaskPtr secret_mask_for(nb::handle error);

// `text` (a str) masked with `mask`: the same object when nothing matched. Releases the GIL
// while scanning large texts. Raises TypeError for a non-str.
nb::object mask_text(nb::handle text, const SecretMask& mask);
// `text` masked with the values active in the current context.
nb::object mask_text(nb::handle text);
// `text` (a str, or bytes read as UTF-8) masked with `mask`, and the span [`start`, `end`) of it
// (code point indices of a str, byte indices of bytes) moved to the same place in the result; an
// edge inside a masked value moves to the edge of its mask, so the span still covers what it
// covered. The same object when nothing matched. For a codec's failure, which holds the whole
// text it worked on and the span it failed at.
nb::object mask_spanned(nb::handle text, const SecretMask& mask, Py_ssize_t& start, Py_ssize_t& end);

// ---- what leaves the kit ---------------------------------------------------------------------
//
// Everything that leaves the kit (log lines, spans, Sentry events, retry warnings, error texts,
// debug information) passes `mask_output`: `value` masked with the kit's credentials (registered
// for the process, see register_credentials), the values active in the current context and those
// remembered by the errors of `error`'s tree (its cause or context chain and the members of
// exception groups; None or invalid: no error's values), each value also in
// the forms writers give it when they escape it (repr, ascii, JSON, bytes, unicode escapes). A
// str comes back masked (the same object when nothing matched); dicts, lists and tuples come back
// as copies with keys and items masked; a number keeps its type unless its digits are a secret;
// any other object is replaced by its masked repr when that shows a secret.
nb::object mask_output(nb::handle value, nb::handle error = nb::handle());
// `value` written as a Python literal (its repr: a str in quotes), with the secret values active in
// the current context masked before quoting (quoting doubles a backslash, which would hide a secret
// from the mask) and after it. For names quoted in messages.
std::string quoted(nb::handle value);
// The mask mask_output applies, for callers that mask many values of one output.
SecretMaskPtr output_mask(nb::handle error = nb::handle());
nb::object mask_output_with(nb::handle value, const SecretMaskPtr& output_mask);
// Adds `values` (str objects; empty ones are skipped) to the secret values active in the current
// context for the life of the scope, then restores the previous set. For a component whose own
// credentials must never show in what it emits: log lines and spans written meanwhile are masked
// with them, and errors built meanwhile remember them. Keep it where the context cannot change
// under it (a local of a function or of a coroutine frame, which always runs in its task's context).
class ExtraSecretValues {
public:
    explicit ExtraSecretValues(std::initializer_list<nb::handle> values);
    // The same for a list assembled at run time (a run's `sensitive_data` values, a URL's
    // credentials).
    explicit ExtraSecretValues(const std::vector<nb::object>& values);
    explicit ExtraSecretValues(const std::vector<std::string>& values);  // UTF-8 texts
    ~ExtraSecretValues();
    ExtraSecretValues(const ExtraSecretValues&) = delete;
    ExtraSecretValues& operator=(const ExtraSecretValues&) = delete;

private:
    template <class It>
    void add(It first, It last);
    nb::object token_;  // invalid when nothing was added
};

// ---- the kit's credentials -------------------------------------------------------------------
//
// Registers `values` (str objects; empty ones are skipped) as credentials of the kit: from now on
// every output of the process is masked with them (each in its written forms), whatever context or
// thread makes it: the kit's own lines, spans, Sentry events and errors, and the records that any
// library logs through the standard library. They stay for as long as `owner` lives, or for the
// process when `owner` is None or cannot be weakly referenced. Registering what is registered
// already costs a lock and a comparison.
void register_credentials(nb::handle owner, const std::vector<nb::object>& values);

// The str values of a settings object's `sensitive_data` mapping (None gives none): what a run's
// own output is masked with besides the active values, through ExtraSecretValues.
std::vector<nb::object> secret_values_of(nb::handle sensitive_data);
// A settings object's own credentials (None gives none): the model services' keys, the object
// store's secret key, the sandbox services' keys, the credentials written into its endpoints and the
// Sentry DSN, the telemetry headers' values, and the credentials written into the endpoints that
// the client libraries the kit drives read from the environment (environment_endpoint_secret_values).
// Registers them for the settings object (register_credentials) as it reads them. The object
// store's access key names the account, as signed artifact addresses do, and is no secret.
std::vector<nb::object> settings_credentials(nb::handle config);
// Every secret value a settings object holds: its `sensitive_data` values and its credentials
// (settings_credentials). What every run and every client call masks its output with.
std::vector<nb::object> settings_secret_values(nb::handle config);
// The credentials written into an endpoint (a str; anything else gives none): its user information
// ("https://user:password@host") and the credential values of its query, in every form url_credentials
// gives. `schemeless`: the endpoint may be written without "scheme://".
std::vector<nb::object> endpoint_secret_values(nb::handle url, bool schemeless = false);
// The credentials of a mapping of HTTP headers (anything else gives none): each str value whole and,
// of a value of the form "<scheme> <credential>" ("Bearer ...", "Basic ...", "Token ...": an
// authentication scheme, or any scheme in an Authorization or Proxy-Authorization header), the
// credential alone too, as a service's refusal may quote it, when it is no shorter than the kit's
// shortest credential masked for the process.
std::vector<nb::object> header_secret_values(nb::handle headers);
// Endpoints read from the environment that may carry credentials written into them. The first
// kLibraryEndpointVariables are those the client libraries the kit drives read at each call in the
// kit's own process; the others the kit reads through its settings or passes to its libraries
// itself, yet a process the kit starts may read any of them.
inline constexpr std::string_view kEndpointVariables[] = {
    "OPENAI_BASE_URL",
    "ANTHROPIC_BASE_URL",
    "E2B_API_URL",
    "E2B_SANDBOX_URL",
    "TOLVACU_OBJECT_STORE_ENDPOINT",
    "TOLVACU_OPENSANDBOX_URL",
    "TOLVACU_OTEL_EXPORTER_ENDPOINT",
    "OPEN_SANDBOX_DOMAIN",
    "OTEL_EXPORTER_OTLP_ENDPOINT",
    "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
    "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT",
    "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT",
};
inline constexpr size_t kLibraryEndpointVariables = 4;
// Those of the endpoints that the client libraries the kit drives read from the environment at each
// call (the first kLibraryEndpointVariables of kEndpointVariables), as the environment holds them now.
std::vector<nb::object> environment_endpoint_secret_values();

// Remembers the active values for `error` (nothing when none are active). The entry lives as
// long as the error and never keeps it alive, so only an error that can be weakly referenced
// remembers anything: every class defined in Python can; instances of the built-in exception
// types cannot, and are left as they are.
void capture_secret_values(nb::handle error);
// The values remembered for `error` (empty when none, or when it cannot be a key).
std::vector<std::string> captured_secret_values(nb::handle error);

}  // namespace tolva::cu
