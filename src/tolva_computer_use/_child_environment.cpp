// The environment of the processes the kit starts (see _child_environment.hpp).
#include "tolva_computer_use/_child_environment.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu {

namespace rt = tolva::rt;

namespace {

// Where the kit's settings, and the client libraries the kit drives, read a credential.
constexpr std::string_view kCredentialVariables[] = {
    // The settings (TOLVACU_ + the field's name).
    "TOLVACU_OPENAI_API_KEY",
    "TOLVACU_ANTHROPIC_API_KEY",
    "TOLVACU_E2B_API_KEY",
    "TOLVACU_OPENSANDBOX_API_KEY",
    "TOLVACU_OBJECT_STORE_ACCESS_KEY",
    "TOLVACU_OBJECT_STORE_SECRET_KEY",
    "TOLVACU_SENTRY_DSN",
    "TOLVACU_OTEL_HEADERS",
    // The values a task types in place of its placeholders.
    "TOLVACU_SENSITIVE_DATA",
    // The model services' libraries.
    "OPENAI_API_KEY",
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    // The sandbox services' libraries.
    "E2B_API_KEY",
    "E2B_ACCESS_TOKEN",
    "OPEN_SANDBOX_API_KEY",
    // The object store's library, where the settings give no key.
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_SECURITY_TOKEN",
    // Sentry's and OpenTelemetry's own.
    "SENTRY_DSN",
    "OTEL_EXPORTER_OTLP_HEADERS",
    "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
    "OTEL_EXPORTER_OTLP_METRICS_HEADERS",
    "OTEL_EXPORTER_OTLP_LOGS_HEADERS",
};

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

template <size_t N>
bool listed(const std::string& name, const std::string_view (&names)[N]) {
    for (std::string_view n : names) {
        if (name == n) return true;
    }
    return false;
}

// A secret of a few characters (a run's PIN) stands inside ordinary values ("1000" in a path under
// /run/user/1000): only a value that is such a secret is one, as the process's own masking of every
// record skips them too.
constexpr size_t kShortestFoundInside = 6;

// Whether `value` is, or holds, one of `secrets` (in any of their written forms).
bool holds_secret(std::string_view value, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (value == secret) return true;
        if (rt::code_points(secret) >= kShortestFoundInside && value.find(secret) != std::string_view::npos) return true;
    }
    return false;
}

bool is_credential(nb::handle name, nb::handle value, const std::vector<std::string>& secrets) {
    if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(value.ptr())) return false;
    std::string upper_name = upper(rt::utf8(name));
    if (listed(upper_name, kCredentialVariables)) return true;
    if (listed(upper_name, kEndpointVariables) && !endpoint_secret_values(value, true).empty()) return true;
    return holds_secret(rt::utf8_view(value).view, secrets);
}

}  // namespace

void drop_credentials(nb::dict environment) {
    // The values the kit's output is masked with: its credentials and the run's secrets.
    SecretMaskPtr mask = output_mask();
    std::vector<nb::object> dropped;
    for (auto [name, value] : environment) {
        if (is_credential(name, value, mask->values())) dropped.push_back(nb::borrow(name));
    }
    for (nb::object& name : dropped) {
        if (PyDict_DelItem(environment.ptr(), name.ptr()) != 0) throw nb::python_error();
    }
}

nb::dict child_environment() {
    nb::dict environment = nb::borrow<nb::dict>(rt::cached_import("builtins", "dict")(rt::import_attr("os", "environ")));
    drop_credentials(environment);
    return environment;
}

}  // namespace tolva::cu
