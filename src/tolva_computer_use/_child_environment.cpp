// The environment of the processes the kit starts (see _child_environment.hpp).
#include "tolva_computer_use/_child_environment.hpp"

#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_sensitive_data_internal.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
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

bool names_a_credential(const std::string& upper_name) { return listed(upper_name, kCredentialVariables); }

bool names_headers(const std::string& upper_name) {
    constexpr std::string_view kSuffix = "HEADERS";
    return upper_name.size() >= kSuffix.size() &&
           std::string_view(upper_name).substr(upper_name.size() - kSuffix.size()) == kSuffix;
}

// The headers of an OpenTelemetry-style variable ("name=value,name=value", values percent-encoded)
// as a dict, for header_secret_values; the credential of an "Authorization: Basic ..." among them is
// found that way.
nb::dict headers_of(nb::handle value) {
    nb::dict headers;
    nb::handle unquote = rt::cached_import("urllib.parse", "unquote");
    for (nb::handle pair : value.attr("split")(",")) {
        nb::tuple parts = nb::borrow<nb::tuple>(pair.attr("partition")("="));
        nb::handle name = parts[0], separator = parts[1], text = parts[2];
        if (PyUnicode_GET_LENGTH(separator.ptr()) == 0) continue;
        headers[name.attr("strip")()] = unquote(text.attr("strip")());
    }
    return headers;
}

// The credentials `environment` itself holds under the names the kit reads them from: those of a
// settings object not made yet (or gone) are no registered credential, yet a copy of one under
// another name is the same credential.
std::vector<std::string> credentials_named_in(nb::dict environment) {
    std::vector<std::string> values;
    auto add = [&values](nb::handle v) {
        if (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0) values.push_back(rt::utf8(v));
    };
    for (auto [name, value] : environment) {
        if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(value.ptr())) continue;
        std::string upper_name = upper(rt::utf8(name));
        if (names_a_credential(upper_name)) {
            add(value);
            for (nb::object& v : endpoint_secret_values(value, true)) add(v);  // a Sentry DSN's key
            if (names_headers(upper_name)) {
                for (nb::object& v : header_secret_values(headers_of(value))) add(v);
            }
        } else if (listed(upper_name, kEndpointVariables)) {
            for (nb::object& v : endpoint_secret_values(value, true)) add(v);
        }
    }
    return values;
}

// The secrets a child's variable may not hold: every form of each (credential_forms), those long
// enough to be found inside a value matched in one pass, the others only as a whole value.
struct Secrets {
    SecretMaskPtr inside;
    std::unordered_set<std::string> whole;

    bool held_by(nb::handle value) const {
        if (whole.count(rt::utf8(value))) return true;
        return !mask_text(value, *inside).is(value);
    }
};

Secrets secrets_of(nb::dict environment) {
    // The values the kit's output is masked with (its credentials and the run's secrets, each in every
    // form already) and the credentials of the environment's own, in every form.
    std::vector<std::string> all = output_mask()->values();
    // Those too short to mask in every record, yet the kit's all the same (a settings keyword's).
    std::vector<std::string> credentials = credentials_named_in(environment);
    for (std::string& credential : sensitive_data_detail::held_credentials()) {
        if (rt::code_points(credential) < sensitive_data_detail::kShortestForEveryRecord) {
            credentials.push_back(std::move(credential));
        }
    }
    for (const std::string& credential : credentials) {
        for (std::string& form : sensitive_data_detail::credential_forms(credential)) all.push_back(std::move(form));
    }
    Secrets secrets;
    std::vector<std::string> inside;
    for (std::string& value : all) {
        if (rt::code_points(value) >= kShortestFoundInside) {
            inside.push_back(std::move(value));
        } else {
            secrets.whole.insert(std::move(value));
        }
    }
    secrets.inside = secret_mask_of(sensitive_data_detail::longest_first(std::move(inside)));
    return secrets;
}

bool is_credential(nb::handle name, nb::handle value, const Secrets& secrets) {
    if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(value.ptr())) return false;
    std::string upper_name = upper(rt::utf8(name));
    if (names_a_credential(upper_name)) return true;
    if (listed(upper_name, kEndpointVariables) && !endpoint_secret_values(value, true).empty()) return true;
    return secrets.held_by(value);
}

}  // namespace

void drop_credentials(nb::dict environment) {
    Secrets secrets = secrets_of(environment);
    std::vector<nb::object> dropped;
    for (auto [name, value] : environment) {
        if (is_credential(name, value, secrets)) dropped.push_back(nb::borrow(name));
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
