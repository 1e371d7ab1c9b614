// tolva_computer_use.artifact.minio: the artifact store on one bucket of an S3-compatible object
// store (MinIO, any other store speaking S3, Amazon S3), through aiobotocore.
//
//   [<prefix>/]tolva-computer-use/sessions/<session id>/screenshots/0007.png
//   [<prefix>/]tolva-computer-use/sessions/<session id>/files/<the plain absolute sandbox path>
//   [<prefix>/]tolva-computer-use/sessions/<session id>/recording.webm
//   [<prefix>/]tolva-computer-use/sessions/<session id>/history.json
//
// Uploads answer with presigned GET URLs; a trajectory with the stable "s3://<bucket>/<key>" URI
// that a resume token keeps. Each operation (each retry attempt) opens its own client from the
// instance's one aiobotocore session and closes it before it returns. The bucket is checked,
// and created when missing, once per instance, under the instance's lock.
//
// Each request is bounded (connected within 10 s, answered within 30 s) and botocore retries
// none itself: the kit's retry policy makes the attempts, so a store that stops answering costs an
// operation at most four bounded attempts. A bucket name S3 refuses is refused when the store is
// built; a refused signature from a host whose clock is off the store's says so (ArtifactConfigError,
// not retried: the clock stays off).
//
// The store's access and secret keys are added to the secret values masked in everything an
// operation emits (log lines, spans, the errors it builds, which remember them), so they cannot
// reach a log, a trace or an error report even through a library's failure text; the store's
// printed form shows neither.
//
// aiobotocore is loaded when a store is built, so the module loads without it; botocore's
// ClientError is looked up when the module loads and may be missing.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_error_translation.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_urls.hpp"
#include "tolva_computer_use/artifact/base.hpp"
#include "tolva_computer_use/errors.hpp"
#include "tolva_computer_use/observability/logging.hpp"
#include "tolva_computer_use/observability/retries.hpp"
#include "tolva_computer_use/observability/tracing.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::artifact::minio {

using namespace nb::literals;

constexpr const char* kModuleName = "tolva_computer_use.artifact.minio";
constexpr std::string_view kArtifactRoot = "tolva-computer-use";
constexpr const char* kSafePrefix = "^[A-Za-z0-9._/-]+$";
constexpr std::string_view kUsEast1 = "us-east-1";
// The longest object key S3 stores, in bytes of UTF-8.
constexpr size_t kMaxKeyBytes = 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kStreamedBody = 1024 * 1024;
// Per request: a store that does not take the connection, or does not answer, within these many
// seconds fails the attempt (the kit's retry policy then decides on the next).
constexpr double kConnectTimeout = 10.0;
constexpr double kReadTimeout = 30.0;
// How far the host's clock may be off the store's before a refused signature is put down to it: S3
// takes a signature made within 15 minutes of its own time.
constexpr double kSkewedSeconds = 5 * 60.0;

constexpr const char* kMissingLibrary =
    "The aiobotocore package is required for artifact='minio'. Install it with: pip install "
    "tolva-computer-use[minio]";
constexpr const char* kMissingEndpoint =
    "object_store_endpoint is required for artifact='minio'. Set TOLVACU_OBJECT_STORE_ENDPOINT and try again.";
constexpr const char* kForeignHistory =
    "The trajectory history reference does not belong to the configured bucket. Resume with the object store "
    "settings that created the resume token.";

// The module, whose `ClientError` is read at each use (a test may take the error class away, as a
// missing botocore would).
rt::Pinned minio_module;

constinit Logger logger{"artifact_store"};

// ---- configuration ----------------------------------------------------------------------------

std::string normalise_prefix(nb::object prefix) {
    if (!PyUnicode_Check(prefix.ptr())) {
        rt::raise(PyExc_TypeError, "object_store_prefix must be a str, not " + rt::type_name_of(prefix));
    }
    // Python's notion of white space, as for every other setting; then the slashes at both ends.
    nb::object cleaned = prefix.attr("strip")().attr("strip")("/");
    std::string text = rt::utf8(cleaned);
    if (text.empty()) return text;
    nb::handle error = err::ArtifactConfigError;
    for (size_t pos = 0;;) {
        size_t slash = text.find('/', pos);
        if (text.compare(pos, (slash == std::string::npos ? text.size() : slash) - pos, "..") == 0) {
            rt::raise(error, mask_output(rt::str_of("object_store_prefix must not contain '..' segments, got " +
                                                    quoted(prefix) + ". Remove them and try again.")));
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    // The whole text, to its very end: a pattern matcher's "$" would let a final newline through.
    for (unsigned char c : text) {
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '/' || c == '-';
        if (!safe) {
            rt::raise(error, mask_output(rt::str_of("object_store_prefix may only contain [A-Za-z0-9._/-], got " +
                                                    quoted(prefix) + ". Fix the prefix and try again.")));
        }
    }
    return text;
}

nb::object resolve_endpoint_url(nb::object endpoint, bool secure) {
    auto [scheme, host] = split_scheme(rt::utf8(endpoint), secure ? "https" : "http");
    // S3 signs every request with the store's keys: user information in the endpoint authenticates
    // nothing, and would travel on in every presigned URL the store hands out.
    std::string url = without_user_information(scheme + "://" + host);
    // The global endpoint would send every request to one region and draw a permanent redirect
    // for buckets elsewhere; without an endpoint URL the client builds the region's own.
    std::string_view bare = std::string_view(url).substr(scheme.size() + 3);
    if (rt::equals(rt::str_of(bare).attr("lower")(), kAwsGlobalS3Host)) return nb::none();
    return rt::str_of(url);
}

// botocore's client settings. Its own retries are off (each failed request would otherwise be sent
// again inside every one of the kit's attempts, multiplying the time a dead store holds a run), and
// a request that connects or answers no faster than the time-outs below is a failed attempt of its
// own. For an explicit endpoint also path-style addressing (S3-compatible servers rarely resolve
// bucket host names), Signature Version 4, and checksums only where the operation requires them
// (newer botocore adds its own by default, which not every S3-compatible server accepts).
nb::object client_config(nb::handle endpoint_url) {
    nb::object config = rt::import_attr("botocore.config", "Config");
    nb::dict options;
    options["connect_timeout"] = kConnectTimeout;
    options["read_timeout"] = kReadTimeout;
    nb::dict retries;
    retries["total_max_attempts"] = 1;
    options["retries"] = retries;
    if (endpoint_url.is_none()) return config(**options);
    nb::dict s3;
    s3["addressing_style"] = "path";
    options["s3"] = s3;
    options["signature_version"] = "s3v4";
    options["request_checksum_calculation"] = "when_required";
    options["response_checksum_validation"] = "when_required";
    try {
        return config(**options);
    } catch (nb::python_error& e) {
        // botocore before 1.36 knows neither checksum setting, and adds no checksum either.
        if (!e.matches(PyExc_TypeError)) throw;
    }
    PyDict_DelItemString(options.ptr(), "request_checksum_calculation");
    PyDict_DelItemString(options.ptr(), "response_checksum_validation");
    return config(**options);
}

// A name S3 refuses would fail every upload, and each only after the retries a passing fault
// deserves: it is refused here, with the settings.
void check_bucket_name(nb::handle bucket) {
    if (!PyUnicode_Check(bucket.ptr())) {
        rt::raise(PyExc_TypeError, "object_store_bucket must be a str, not " + rt::type_name_of(bucket));
    }
    std::string problem = bucket_name_problem(rt::utf8(bucket));
    if (problem.empty()) return;
    rt::raise(err::ArtifactConfigError,
              mask_output(rt::str_of("object_store_bucket " + quoted(bucket) + " is not a bucket name S3 takes: " +
                                     problem + ". Set TOLVACU_OBJECT_STORE_BUCKET to such a name.")));
}

nb::object none_if_empty(nb::object text) { return rt::truthy(text) ? text : nb::none(); }

void init_store(nb::object self, nb::object config) {
    nb::object session_module = require_module("aiobotocore.session", kMissingLibrary);
    nb::object endpoint = config.attr("object_store_endpoint");
    if (!rt::truthy(endpoint)) rt::raise(err::ArtifactConfigError, kMissingEndpoint);
    // Before the keys are secret values of the scope: a short key ("ak") would mask the message.
    check_bucket_name(config.attr("object_store_bucket"));
    nb::object access_key = config.attr("object_store_access_key");
    nb::object secret_key = config.attr("object_store_secret_key");
    ExtraSecretValues secrets{access_key, secret_key};

    nb::object endpoint_url = resolve_endpoint_url(endpoint, rt::truthy(config.attr("object_store_secure")));
    self.attr("_endpoint_url") = endpoint_url;
    self.attr("_access_key") = access_key;
    self.attr("_secret_key") = secret_key;
    self.attr("_bucket") = config.attr("object_store_bucket");
    self.attr("_region") = none_if_empty(config.attr("object_store_region"));
    self.attr("_prefix") = rt::str_of(normalise_prefix(config.attr("object_store_prefix")));
    self.attr("_expiry") = config.attr("presigned_url_expiry_seconds");
    self.attr("_session") = session_module.attr("get_session")();
    self.attr("_bucket_ensured") = false;
    self.attr("_bucket_lock") = rt::cached_import("asyncio", "Lock")();
    self.attr("_client_config") = client_config(endpoint_url);
    self.attr("_max_history_bytes") = history_load_limit(config);
}

std::string repr(nb::object self) {
    nb::object access_key = self.attr("_access_key"), secret_key = self.attr("_secret_key");
    ExtraSecretValues secrets{access_key, secret_key};
    std::string endpoint = self.attr("_endpoint_url").is_none() ? "None" : quoted(self.attr("_endpoint_url"));
    return "<MinIOArtifact endpoint=" + endpoint + " bucket=" + quoted(self.attr("_bucket")) +
           " prefix=" + quoted(self.attr("_prefix")) + ">";
}

// ---- keys -----------------------------------------------------------------------------------

std::string object_key_text(nb::handle self, const std::string& relative_key) {
    std::string key;
    for (std::string part : {rt::utf8(self.attr("_prefix")), std::string(kArtifactRoot), relative_key}) {
        if (part.empty()) continue;
        if (!key.empty()) key += '/';
        key += part;
    }
    if (key.size() > kMaxKeyBytes) {
        refuse(
            "The object key for this artifact is longer than the 1024 bytes S3 stores. Use a shorter "
            "object_store_prefix, session id or file path.",
            "minio.object_key", "invalid_key", "key of " + std::to_string(key.size()) + " bytes");
    }
    return key;
}

nb::object object_key(nb::object self, nb::object relative_key) {
    if (!PyUnicode_Check(relative_key.ptr())) {
        rt::raise(PyExc_TypeError, "relative_key must be a str, not " + rt::type_name_of(relative_key));
    }
    return rt::str_of(object_key_text(self, rt::utf8(relative_key)));
}

std::string session_key(const std::string& session, std::string_view rest) {
    return "sessions/" + session + "/" + std::string(rest);
}

// ---- failures ------------------------------------------------------------------------------------

// The response mapping of botocore's ClientError, or None for any other failure.
nb::object client_error_response(nb::handle exc) {
    nb::object client_error = minio_module.get().attr("ClientError");
    if (client_error.is_none() || !rt::is_instance(exc, client_error)) return nb::none();
    nb::object response = rt::attr_or_none(exc, "response");
    return PyDict_Check(response.ptr()) ? response : nb::none();
}

nb::object entry(nb::handle mapping, const char* key) {
    if (!PyDict_Check(mapping.ptr())) return nb::none();
    return nb::borrow<nb::dict>(mapping).attr("get")(key);
}

// Seconds by which the clock botocore signs with is ahead of the store's (negative: behind), by
// the Date the store answered with; none without one.
std::optional<double> clock_ahead_of_store(nb::handle response) {
    nb::object date = entry(entry(entry(response, "ResponseMetadata"), "HTTPHeaders"), "date");
    if (!PyUnicode_Check(date.ptr())) return std::nullopt;
    try {
        nb::object theirs = rt::cached_import("email.utils", "parsedate_to_datetime")(date);
        nb::object ours = rt::import_attr("botocore.compat", "get_current_datetime")();
        nb::object utc = rt::cached_import("datetime", "timezone").attr("utc");
        nb::object difference = ours.attr("replace")("tzinfo"_a = utc) - theirs;
        return nb::cast<double>(difference.attr("total_seconds")());
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        return std::nullopt;  // a Date that is no date
    }
}

// A refusal whose cause the settings cannot mend, told as it is: the host's clock too far off the
// store's for its signatures, a bucket name the store does not take. Otherwise none.
std::optional<std::string> refusal_told(nb::handle exc) {
    nb::object response = client_error_response(exc);
    if (response.is_none()) return std::nullopt;
    nb::object code = entry(entry(response, "Error"), "Code");
    nb::object status = entry(entry(response, "ResponseMetadata"), "HTTPStatusCode");
    auto is = [&](const char* c) { return PyUnicode_Check(code.ptr()) && rt::equals(code, c); };
    if (is("InvalidBucketName")) {
        return std::string(
            "The object store refuses the bucket name of object_store_bucket (InvalidBucketName). Set "
            "TOLVACU_OBJECT_STORE_BUCKET to a name it takes: 3 to 63 lower-case letters, digits, '.' and '-'.");
    }
    bool refused = is("RequestTimeTooSkewed") || is("AccessDenied") || is("SignatureDoesNotMatch") || is("403") ||
                   (PyLong_Check(status.ptr()) && rt::equals(status, nb::int_(403)));
    if (!refused) return std::nullopt;
    std::optional<double> ahead = clock_ahead_of_store(response);
    bool skewed = ahead && (*ahead > kSkewedSeconds || *ahead < -kSkewedSeconds);
    if (!skewed && !is("RequestTimeTooSkewed")) return std::nullopt;
    std::string how = "this machine's clock is too far off the store's";
    if (skewed) {
        long minutes = std::lround(std::abs(*ahead) / 60.0);
        how = "this machine's clock is " + std::to_string(minutes) + " minutes " + (*ahead > 0 ? "ahead of" : "behind") +
              " the store's";
    }
    return "The object store refused the request's signature because " + how +
           ": a signature holds only within 15 minutes of the store's time. Set the system clock right (NTP) "
           "and try again.";
}

// The kit's error for a failed request of the store: `artifact_error`'s, but for the refusals
// above, which are ArtifactConfigError (never retried) with their own message.
nb::object store_error(nb::handle exc, std::string_view operation) {
    if (auto told = refusal_told(exc)) {
        return translate_error(exc, operation, err::ArtifactConfigError, mask_output(rt::str_of(*told)));
    }
    return artifact_error(exc, operation);
}

// ---- clients and the bucket ---------------------------------------------------------------------

// The per-operation client: an async context manager whose exit closes it.
nb::object open_client(nb::handle self) {
    nb::dict kwargs;
    kwargs["endpoint_url"] = self.attr("_endpoint_url");
    kwargs["region_name"] = self.attr("_region");
    kwargs["aws_access_key_id"] = none_if_empty(self.attr("_access_key"));
    kwargs["aws_secret_access_key"] = none_if_empty(self.attr("_secret_key"));
    nb::object config = self.attr("_client_config");
    if (!config.is_none()) kwargs["config"] = config;
    return self.attr("_session").attr("create_client")("s3", **kwargs);
}

// Whether the bucket check's failure says the bucket is missing. Only a client error whose code
// says so: one without a code is some other refusal, reported under the check that failed.
bool bucket_missing(nb::handle exc) {
    nb::object client_error = minio_module.get().attr("ClientError");
    if (client_error.is_none()) {
        logger.debug("minio_head_bucket_failed_assuming_missing", "error_type"_a = exc.type().attr("__name__"));
        return true;
    }
    if (!rt::is_instance(exc, client_error)) return false;
    nb::object response = rt::attr_or_none(exc, "response");
    if (!PyDict_Check(response.ptr())) return false;
    nb::object error = nb::borrow<nb::dict>(response).attr("get")("Error");
    if (!PyDict_Check(error.ptr())) return false;
    nb::object code = nb::borrow<nb::dict>(error).attr("get")("Code");
    return PyUnicode_Check(code.ptr()) && (rt::equals(code, "404") || rt::equals(code, "NoSuchBucket"));
}

rt::Task<nb::object> create_bucket(nb::object self, nb::object client) {
    rt::Local bucket = self.attr("_bucket");
    nb::dict kwargs;
    kwargs["Bucket"] = bucket;
    // Outside us-east-1, S3 creates a bucket in the region named by its location constraint, and
    // refuses a request without one.
    rt::Local region = self.attr("_region");
    if (!region.is_none() && !rt::equals(region, kUsEast1)) {
        nb::dict configuration;
        configuration["LocationConstraint"] = region;
        kwargs["CreateBucketConfiguration"] = configuration;
    }
    co_await client.attr("create_bucket")(**kwargs);
    logger.debug("minio_bucket_created", "bucket"_a = bucket);
    co_return nb::none();
}

rt::Task<nb::object> check_bucket(nb::object self, nb::object client) {
    // Another operation may have completed the check while this one waited for the lock.
    if (rt::truthy(self.attr("_bucket_ensured"))) co_return nb::none();
    auto head = co_await rt::attempt(client.attr("head_bucket")("Bucket"_a = self.attr("_bucket")));
    if (!head) {
        rt::Local failure = head.exception();
        if (!bucket_missing(failure)) rt::raise_from(store_error(failure, "minio.head_bucket"), failure);
        co_await rt::translating([](nb::handle refused) { return store_error(refused, "minio.create_bucket"); },
                                 create_bucket(self, client));
    }
    self.attr("_bucket_ensured") = true;
    co_return nb::none();
}

rt::Task<nb::object> ensure_bucket(nb::object self, nb::object client) {
    co_return co_await rt::async_with(self.attr("_bucket_lock"),
                                      [self, client](nb::object) { return check_bucket(self, client); });
}

// ---- uploads --------------------------------------------------------------------------------------

// A large body goes to the client as a stream over the very bytes given: the HTTP client then
// sends it in chunks, where a bytes body would first be joined with the request headers into one
// more copy of the whole object. BytesIO shares a bytes object's buffer until something asks for
// its own buffer, as the HTTP client does of a BytesIO it is handed; behind a BufferedReader it
// is only read.
nb::object request_body(nb::handle data) {
    if (PyBytes_CheckExact(data.ptr()) && PyBytes_GET_SIZE(data.ptr()) > static_cast<Py_ssize_t>(kStreamedBody)) {
        return rt::cached_import("io", "BufferedReader")(rt::cached_import("io", "BytesIO")(data));
    }
    return nb::borrow(data);
}

rt::Task<nb::object> put_and_presign(nb::object self, nb::object client, nb::object key, nb::object data,
                                     nb::object content_type) {
    if (!rt::truthy(self.attr("_bucket_ensured"))) co_await ensure_bucket(self, client);
    rt::Local bucket = self.attr("_bucket");
    co_await client.attr("put_object")("Bucket"_a = bucket, "Key"_a = key, "Body"_a = request_body(data),
                                       "ContentType"_a = content_type);
    nb::dict params;
    params["Bucket"] = bucket;
    params["Key"] = key;
    co_return co_await client.attr("generate_presigned_url")("get_object", "Params"_a = params,
                                                             "ExpiresIn"_a = self.attr("_expiry"));
}

rt::Task<nb::object> upload_attempt(nb::object self, nb::object key, nb::object data, nb::object content_type) {
    rt::Local url =
        co_await traced("tolvacu.artifact.upload", {{"kind", nb::str("minio")}, {"key", key}},
                        rt::async_with(open_client(self), [self, key, data, content_type](nb::object client) {
                            return put_and_presign(self, client, key, data, content_type);
                        }));
    logger.debug("artifact_uploaded", "key"_a = key, "bytes"_a = payload_size(data, true, "", ""));
    co_return url;
}

rt::Task<nb::object> put_object(nb::object self, nb::object key, nb::object data, nb::object content_type) {
    rt::Local access_key = self.attr("_access_key"), secret_key = self.attr("_secret_key");
    ExtraSecretValues secrets{access_key, secret_key};
    // Translated after the span has ended: the span records the library's own failure.
    co_return co_await raising_as(&store_error, "minio.put_object", upload_attempt(self, key, data, content_type));
}

rt::Task<nb::object> upload(nb::object self, std::string key, nb::object data, std::string content_type) {
    // Through the attribute: the class's `_put_object` is the retried one (rt::decorate).
    co_return co_await self.attr("_put_object")(rt::str_of(key), data, rt::str_of(content_type));
}

rt::Task<nb::object> save_screenshot(nb::object self, nb::object session_id, nb::object seq, nb::object data) {
    rt::Local access_key = self.attr("_access_key"), secret_key = self.attr("_secret_key");
    ExtraSecretValues secrets{access_key, secret_key};
    constexpr const char* op = "minio.save_screenshot";
    std::string sid = session_segment(session_id, op);
    std::string digits = sequence_digits(seq, op);
    payload_size(data, false, "screenshot", op);
    co_return co_await upload(self, object_key_text(self, session_key(sid, "screenshots/" + digits + ".png")), data,
                              "image/png");
}

rt::Task<nb::object> save_file(nb::object self, nb::object session_id, nb::object path, nb::object data) {
    rt::Local access_key = self.attr("_access_key"), secret_key = self.attr("_secret_key");
    ExtraSecretValues secrets{access_key, secret_key};
    constexpr const char* op = "minio.save_file";
    std::string sid = session_segment(session_id, op);
    std::string cleaned;
    for (const std::string& segment : sandbox_path_segments(path, op)) {
        if (!cleaned.empty()) cleaned += '/';
        cleaned += segment;
    }
    payload_size(data, true, "file", op);
    co_return co_await upload(self, object_key_text(self, session_key(sid, "files/" + cleaned)), data,
                              "application/octet-stream");
}

rt::Task<nb::object> save_recording(nb::object self, nb::object session_id, nb::object data, nb::object ext) {
    rt::Local access_key = self.attr("_access_key"), secret_key = self.attr("_secret_key");
    ExtraSecretValues secrets{access_key, secret_key};
    constexpr const char* op = "minio.save_recording";
    std::string sid = session_segment(session_id, op);
    std::string extension = recording_extension(ext, op);
    payload_size(data, false, "recording", op);
    std::string lowered = extension;
    for (char& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // By the format, not by how the extension happens to be written.
    const char* content_type = lowered == "webm" ? "video/webm" : "image/gif";
    co_return co_await upload(self, object_key_text(self, session_key(sid, "recording." + extension)), data,
                              content_type);
}

// ---- trajectory history ------------------------------------------------------------------------

std::string key_root(nb::handle self) { return object_key_text(self, ""); }

// The object key of a session's history that `uri` names, or ArtifactConfigError. Only the exact
// shape "s3://<bucket>/<key root>/sessions/<one name>/history.json" is accepted: a reference from
// a resume token can never reach another object of the bucket.
nb::object key_from_history_uri(nb::object self, nb::object uri) {
    if (!PyUnicode_Check(uri.ptr())) rt::raise(PyExc_TypeError, "uri must be a str, not " + rt::type_name_of(uri));
    std::string bucket_part = "s3://" + rt::utf8(self.attr("_bucket")) + "/";
    std::string accepted = bucket_part + key_root(self) + "/";
    std::string text = rt::utf8(uri);
    constexpr std::string_view kSessions = "sessions/", kHistory = "/history.json";
    bool ok = text.size() > accepted.size() + kSessions.size() + kHistory.size() &&
              text.compare(0, accepted.size(), accepted) == 0 &&
              text.compare(accepted.size(), kSessions.size(), kSessions) == 0 &&
              text.compare(text.size() - kHistory.size(), kHistory.size(), kHistory) == 0;
    if (ok) {
        size_t start = accepted.size() + kSessions.size();
        ok = is_session_segment(std::string_view(text).substr(start, text.size() - kHistory.size() - start));
    }
    if (!ok) {
        refuse(kForeignHistory, "minio.resolve_history_uri", "foreign_history_uri",
               "history uri " + quoted(uri) + " is not under " + accepted);
    }
    return rt::str_of(std::string_view(text).substr(bucket_part.size()));
}

rt::Task<nb::object> put_history(nb::object self, nb::object client, nb::object key, nb::object data) {
    if (!rt::truthy(self.attr("_bucket_ensured"))) co_await ensure_bucket(self, client);
    co_await client.attr("put_object")("Bucket"_a = self.attr("_bucket"), "Key"_a = key, "Body"_a = data,
                                       "ContentType"_a = "application/json");
    co_return nb::none();
}

rt::Task<nb::object> save_history(nb::object self, nb::object session_id, nb::object data) {
    rt::Local access_key = self.attr("_access_key"), secret_key = self.attr("_secret_key");
    ExtraSecretValues secrets{access_key, secret_key};
    constexpr const char* op = "minio.save_history";
    std::string sid = session_segment(session_id, op);
    payload_size(data, false, "trajectory", op);
    std::string key = object_key_text(self, session_key(sid, "history.json"));
    rt::Local key_object = rt::str_of(key);
    co_await raising_as(&store_error, op,
                        rt::async_with(open_client(self), [self, key_object, data](nb::object client) {
                            return put_history(self, client, key_object, data);
                        }));
    co_return rt::str_of("s3://" + rt::utf8(self.attr("_bucket")) + "/" + key);
}

// The whole body, never more than `limit` bytes: a reference from outside must not make the kit
// read an arbitrarily large object into memory.
rt::Task<nb::object> read_body(nb::object body, nb::object length, size_t limit) {
    if (PyLong_Check(length.ptr())) {
        // The server says how much comes, and the client reads no more than that.
        if (nb::cast<long long>(length) > static_cast<long long>(limit))
            refuse_history_too_large(limit, "minio.load_history");
        rt::Local data = co_await body.attr("read")();
        if (nb::len(data) > limit) refuse_history_too_large(limit, "minio.load_history");
        co_return data;
    }
    nb::list chunks;
    size_t total = 0;
    for (;;) {
        rt::Local chunk = co_await body.attr("read")(kReadChunk);
        size_t n = nb::len(chunk);
        if (n == 0) break;
        total += n;
        if (total > limit) refuse_history_too_large(limit, "minio.load_history");
        chunks.append(chunk);
    }
    co_return nb::bytes("").attr("join")(chunks);
}

rt::Task<nb::object> get_history(nb::object self, nb::object client, nb::object key, size_t limit) {
    rt::Local response = co_await client.attr("get_object")("Bucket"_a = self.attr("_bucket"), "Key"_a = key);
    rt::Local length = response.attr("get")("ContentLength");
    co_return co_await rt::async_with(response["Body"],
                                      [length, limit](nb::object body) { return read_body(body, length, limit); });
}

rt::Task<nb::object> load_history(nb::object self, nb::object uri) {
    rt::Local access_key = self.attr("_access_key"), secret_key = self.attr("_secret_key");
    ExtraSecretValues secrets{access_key, secret_key};
    rt::Local key = key_from_history_uri(self, uri);
    auto limit = nb::cast<size_t>(self.attr("_max_history_bytes"));
    co_return co_await raising_as(&store_error, "minio.load_history",
                                  rt::async_with(open_client(self), [self, key, limit](nb::object client) {
                                      return get_history(self, client, key, limit);
                                  }));
}

rt::Task<nb::object> delete_object(nb::object self, nb::object client, nb::object key) {
    co_return co_await client.attr("delete_object")("Bucket"_a = self.attr("_bucket"), "Key"_a = key);
}

rt::Task<nb::object> remove_history(nb::object self, nb::object uri) {
    rt::Local key = key_from_history_uri(self, uri);
    co_return co_await rt::async_with(open_client(self),
                                      [self, key](nb::object client) { return delete_object(self, client, key); });
}

rt::Task<nb::object> delete_history(nb::object self, nb::object uri) {
    rt::Local access_key = self.attr("_access_key"), secret_key = self.attr("_secret_key");
    ExtraSecretValues secrets{access_key, secret_key};
    auto out = co_await rt::attempt(remove_history(self, uri));
    if (!out) logger.warning("minio_delete_history_failed", "uri"_a = uri, "exc_info"_a = out.exception());
    co_return nb::none();
}

void init(nb::module_ m) {
    minio_module = m;
    rt::import_submodule("errors");
    rt::import_submodule("_error_translation");
    rt::import_submodule("observability.retries");
    rt::import_submodule("observability.tracing");
    nb::module_ base = rt::import_submodule("artifact.base");
    m.attr("__doc__") = "The artifact store on an S3-compatible object store (MinIO, Amazon S3, ...).";

    auto client_error = rt::try_import_attr("botocore.exceptions", "ClientError");
    m.attr("ClientError") = client_error ? *client_error : nb::none();
    m.attr("logger") = logger.object();
    m.attr("_SAFE_PREFIX") = rt::cached_import("re", "compile")(kSafePrefix);
    m.attr("_ARTIFACT_ROOT") = rt::str_of(kArtifactRoot);
    rt::def(
        m, "_normalise_prefix", "prefix", [](nb::object prefix) { return rt::str_of(normalise_prefix(prefix)); },
        rt::doc("The key prefix without surrounding white space and slashes; ArtifactConfigError when unsafe."));
    m.attr("_AWS_GLOBAL_S3_HOST") = rt::str_of(kAwsGlobalS3Host);
    rt::def(
        m, "_resolve_endpoint_url", "endpoint, secure=False",
        [](nb::object endpoint, nb::object secure) { return resolve_endpoint_url(endpoint, rt::truthy(secure)); },
        rt::doc("The endpoint URL with its scheme, or None for Amazon S3's global endpoint."));

    rt::ClassBuilder b("MinIOArtifact", m);
    b.base(base.attr("BaseArtifact"));
    b.doc(
        "Artifacts as objects of one bucket of an S3-compatible store: presigned URLs for uploads, stable "
        "s3:// URIs for trajectories.");
    b.attr("supports_history", nb::bool_(true));
    b.def("__init__", "self, config", &init_store);
    b.def("__repr__", "self", &repr);
    b.def("_object_key", "self, relative_key", &object_key, rt::doc("The full object key of a relative key."));
    b.def("_ensure_bucket", "self, client", &ensure_bucket,
          rt::doc("Check the bucket once per instance, creating it when missing."));
    b.def("_put_object", "self, key, data, content_type='application/octet-stream'", &put_object,
          rt::decorate(retry_artifact()), rt::doc("Write one object; return its presigned GET URL."));
    b.def("save_screenshot", "self, session_id, seq, data", &save_screenshot,
          rt::doc("Upload screenshot `seq` of the session as image/png; return its presigned URL."));
    b.def("save_file", "self, session_id, path, data", &save_file,
          rt::doc("Upload the sandbox file at `path` for the session; return its presigned URL."));
    b.def("save_recording", "self, session_id, data, ext", &save_recording,
          rt::doc("Upload the session's recording.<ext>; return its presigned URL."));
    b.def("_key_from_history_uri", "self, uri", &key_from_history_uri,
          rt::doc("The object key of a session history that `uri` names; ArtifactConfigError for any other URI."));
    b.def("save_history", "self, session_id, data", &save_history, rt::decorate(retry_artifact()),
          rt::doc("Upload the session's history.json; return its stable s3:// URI."));
    b.def("load_history", "self, uri", &load_history, rt::decorate(retry_artifact()),
          rt::doc("The bytes of the session history that `uri` names."));
    b.def("delete_history", "self, uri", &delete_history,
          rt::doc("Remove the session history that `uri` names; a failure is logged, never raised."));
    b.build();
}

}  // namespace tolva::cu::artifact::minio

TOLVA_SUBMODULE("artifact.minio", tolva::cu::artifact::minio::init);
