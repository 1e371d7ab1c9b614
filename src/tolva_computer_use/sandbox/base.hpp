// The sandbox contract for the kit's C++ modules.
//
// Providers written in C++ (the local desktop, the remote providers) derive their classes from
// `base_sandbox()` with rt::ClassBuilder::base, exactly as a Python provider subclasses
// BaseSandbox. Callers (the runner, the agents, the Layer 2 accessors) drive a sandbox through
// its Python methods, `co_await sandbox.attr("screenshot")()`, never through a C++ interface:
// an application's own provider may be a Python class, and its overrides must be what runs.
//
// The provisioning attempt aids are the very functions that `sandbox.base` exposes to Python.
// Everything here needs the GIL, and the module `sandbox.base` to have been imported.
#pragma once

#include "runtime/coro.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolva::cu {

namespace nb = nanobind;
namespace rt = tolva::rt;

// tolva_computer_use.sandbox.base.BaseSandbox.
nb::handle base_sandbox();

// Bounds of one input request, far beyond what any real task asks for: a request over one is
// refused before anything moves, so that a runaway count cannot drive the host for hours.
inline constexpr long long kMaxScrollNotches = 1000;      // per direction, in one scroll
inline constexpr long long kMaxDragPoints = 1000;         // in one drag's path
inline constexpr long long kMaxTypedCharacters = 100000;  // code points, in one type
inline constexpr long long kMaxKeysPerPress = 16;         // pressed together, in one keypress
inline constexpr long long kMaxClickCount = 100;          // clicks of one click request
inline constexpr long long kMaxWaitMilliseconds = 3600000; // one wait: an hour, E2B's longest sandbox life

// The checks of these bounds, and their refusals' words, are _arguments.hpp's.
// `text` without the ASCII white space around it, and with its ASCII letters in lower case.
std::string trimmed(std::string_view text);
std::string ascii_lowered(std::string text);

// ---- screenshots ---------------------------------------------------------------------------------
// A screenshot is whatever the sandbox sends: each provider hands it on through one of the checks
// below, which take nothing for a PNG that it does not show to be one. The size is weighed first,
// before anything is copied or decoded: the bytes against the setting screenshot_max_bytes (kept
// by the provider as `_screenshot_max_bytes`, else its default), Base64 text by the bytes it
// stands for. Then the file: the pixels its header declares within Pillow's bound, every chunk
// whole with its CRC right, and IEND ending it (nothing is inflated). Anything else is the
// sandbox's DesktopError.

inline constexpr long long kScreenshotMaxBytes = 64LL * 1024 * 1024;
// The settings' screenshot_max_bytes, for a provider's `_screenshot_max_bytes` (the default
// without settings).
nb::object screenshot_bound(nb::handle config);
// Why PNG bytes (any bytes-like object, read in place) do not pass, or nothing; for a caller that
// raises elsewhere (on the event loop rather than on a worker).
std::optional<std::string> screenshot_refusal(nb::handle self, nb::handle png);
// Raises the sandbox's DesktopError with `message`.
[[noreturn]] void refuse_screenshot(const std::string& message);
// Raises the sandbox's DesktopError for PNG bytes (any bytes-like object) it does not pass.
void check_screenshot(nb::handle self, nb::handle png);
// PNG bytes checked, as the Base64 text a provider's screenshot returns.
nb::object checked_screenshot(nb::handle self, nb::handle png);
// Base64 text of a PNG as read back from a sandbox, checked: returned as it is.
nb::object checked_screenshot_text(nb::handle self, nb::handle text);

// ---- files read from a sandbox -------------------------------------------------------------------
// A sandbox's files are outside input: every provider reads one up to the setting
// read_file_max_bytes (kept by the provider as `_read_file_max_bytes`), counted as it reads, and
// refuses a larger one before reading more than the bound and one byte.

inline constexpr long long kReadFileMaxBytes = 100LL * 1024 * 1024;
// The settings' read_file_max_bytes, for a provider's `_read_file_max_bytes` (the default without
// settings).
nb::object read_file_bound(nb::handle config);
// The provider's bound as a count of bytes (the default when it keeps none).
long long read_file_limit(nb::handle self);
// Raises DesktopError "The file is too large to read: <size> bytes, over the bound of <bound> bytes
// (the setting read_file_max_bytes)."; `size` as written ("5000", "more than 1000").
[[noreturn]] void refuse_file_size(const std::string& size, long long bound);

// The bytes of one bounded read, gathered as they come (the GIL held): stated(size) refuses a read
// whose size as the service or the file system gives it (an int; anything else says nothing) is over
// the bound; add(chunk) counts a bytes-like chunk and refuses the read once the total has passed the
// bound ("more than <bound>"), keeping nothing past it; take() gives what was added, as bytes.
class BoundedRead {
public:
    explicit BoundedRead(long long bound);
    void stated(nb::handle size) const;
    void add(nb::handle chunk);
    // Bytes added so far.
    long long total() const { return total_; }
    nb::object take();

private:
    long long bound_;
    long long total_ = 0;
    nb::object content_;  // a bytearray
};

// Raises NotImplementedError "<class of self> does not support <operation>()", the refusal of
// an optional operation that a provider does not offer.
[[noreturn]] void refuse_unsupported(nb::handle self, const char* operation);

// ---- snapshot deletions that wait for the sandbox -------------------------------------------------
// A provider that cannot delete a snapshot while its own sandbox runs from it (OpenSandbox: a Docker
// runtime keeps the image of a running container) deletes it when the sandbox goes, in destroy,
// where nobody awaits the deletion. Each deletion that then fails is kept on the instance, as
// (ref, error) in the list `_deletes_failed_at_destroy`, for whoever destroyed it: the runner adds
// them to the result it has not handed out yet.
inline constexpr const char* kDeletesFailedAtDestroy = "_deletes_failed_at_destroy";
// The (ref, error) pairs of the deletions that `sandbox`'s destroys could not make, taken off it;
// an empty list for a provider that defers none.
nb::list take_deletes_failed_at_destroy(nb::handle sandbox);

// The attempt aids' values, as `sandbox.base` exposes them (ATTEMPT_TAG_KEY, REAP_POLL_ATTEMPTS,
// REAP_POLL_INTERVAL_SECONDS).
inline constexpr const char* kAttemptTagKey = "tolvacu-attempt";
inline constexpr long kReapPollAttempts = 3;
inline constexpr double kReapPollIntervalSeconds = 1.0;

// {"tolvacu-attempt": 32 lower-case hexadecimal digits of a new random UUID}, a new one per
// create attempt.
nb::dict new_attempt_tag();
// Whether a failed create request may still have produced a sandbox: everything but a
// definitive rejection (a 4xx status other than 408), cancellation included.
bool create_may_have_left_sandbox(nb::handle exc);
// Marks `error`, the failure of a create, as one that came after the service on `backend` had made
// the sandbox `id` (checked as service_answers checks a create's answer). The mark holds the backend
// and the id, nothing else: the exception reaches the application, and no credential, connection or
// handle rides on it. The sandbox is killed by that id with the provider's own settings. The id so
// marked for `backend`, checked again, else None.
void mark_made_before_failing(nb::handle error, const char* backend, nb::handle id);
nb::object made_before_failing(nb::handle exc, const char* backend);
// Awaits `find_and_kill()` up to three times, a second apart, until it returns a non-empty list;
// returns that list, or the last empty one. Its failures pass through unchanged.
rt::Task<nb::object> poll_for_orphans(nb::object find_and_kill);

// ---- the life of a remote provider's sandbox -------------------------------------------------------
//
// What a remote provider does the same way as every other: create under a fresh attempt tag, reap
// what a failed create may have left, discard the sandbox of a failed attempt, hold the live one,
// kill it in destroy. The provider supplies its service calls; the coroutines below supply the
// order, the shielding and the log lines (component "sandbox", field `backend`).
//
// A create in flight is always followed to its end: it runs as a task of its own, awaited through
// shields by whoever waits for it, and whoever stops waiting (a cancelled caller, a destroy) marks
// the attempt abandoned instead, so that the attempt kills its own sandbox once the service has
// answered. The event loop's shutdown cancels every task once; the clean-ups absorb that and go on,
// each step that it cut short run once more.
//
// Every kill and every lookup of the life cycle (destroy's, a discard's, a reap's) that fails for a
// reason that may pass (a time-out, a cut connection, a 408, 429 or 5xx answer) is sent again on
// the provisioning retry policy's schedule (3 attempts in all), each pause logged
// ("sandbox_call_retrying"): one lost answer does not leave a sandbox billed for its lifetime.
//
// Lookups cannot promise that nothing is left: a create may end on the service at any time after
// the last one, and a program killed outright runs no clean-up at all. So no sandbox lives longer
// than the kit holds it, give or take a lease: each is created with a lifetime of at most
// HOLD_LEASE_SECONDS, and from the moment the kit adopts it a task of the instance's own (the hold)
// extends it, a lease at a time, until it is given up (destroy, a discard), the service says it is
// gone, or its whole lifetime, the caller's sandbox_timeout counted from its create, is reached; no
// extension goes past that. A renewal that fails is tried again, less often the longer it fails:
// its answer may have been lost after the service applied it, so a failure says nothing of how
// long the sandbox has left.
//
// The hold holds its instance weakly, through the instance's own lease (SandboxLease), which
// reaches the sandbox through its handle alone: an instance its caller dropped without destroy is
// collected, and a release bound to the event loop kills its sandbox there
// ("sandbox_killed_when_dropped"). The loop's end (asyncio.run returning) runs that release to its
// end for every sandbox still held on it ("sandbox_killed_at_loop_end"): a sandbox lives within the
// loop it was provisioned on, and its instance is refused on any other (refuse_if_unusable). Where
// even that cannot run (a loop closed otherwise, a process killed), the sandbox ends on its own
// within a lease.
//
// A destroy ends what is in flight at that moment: the create under way (its sandbox killed) and
// the provisioning that waits for it, which ends refused instead of retried. Provisioned (or
// resumed) again afterwards, the instance makes a new sandbox under a new hold.
//
// An instance holds one sandbox at a time: provisioned (or resumed) again while it holds one, it
// first gives that one back (killed, its hold ended); a provisioning that starts while another of
// the same instance is under way is refused at once (SandboxRejectedError), never run beside it.
//
// The instance's fields the life cycle keeps: `_attempt_in_flight` (the create under way),
// `_attempt_tag` (the live sandbox's), `_hold` (the hold's task), `_provisionings` (1 while a
// provisioning call is under way), `_destroyed` (set by a destroy that came while one was: no create for it any
// more) and `_loose_tags` (tags of creates that may have made a sandbox no lookup found).

// What the hold does with a held sandbox, through its handle, holding nothing of the instance.
class SandboxLease {
public:
    virtual ~SandboxLease() = default;
    // "e2b", "opensandbox": the `backend` field of the hold's log lines.
    virtual const char* backend() const = 0;
    // Sets the sandbox's lifetime to `seconds` from now, through `handle`: an awaitable that no
    // other work of the process can hold up (no shared worker stands in its way).
    virtual nb::object extend(nb::object handle, long seconds) = 0;
    // Kills the sandbox by its id once its instance is gone: an awaitable.
    virtual nb::object kill(nb::object id) = 0;
    // The handle's sandbox id as service_answers checked it, None when it has none the kit takes;
    // never raises.
    virtual nb::object id_of(nb::handle handle) = 0;
    // The handle `owner` holds now (the one its calls go through), None when it holds none.
    virtual nb::object held(nb::handle owner) = 0;
    // Once the kit has killed the sandbox (its instance collected, or its loop ending): closes what
    // `handle` keeps open on that loop (its connections), as an awaitable; None when nothing is to
    // close.
    virtual nb::object close_handle(nb::handle) { return nb::none(); }
};

class RemoteSandboxService {
public:
    virtual ~RemoteSandboxService() = default;
    // "e2b", "opensandbox": the `backend` field of every log line.
    virtual const char* backend() const = 0;
    // The create of one attempt, for a sandbox that lives `lifetime` seconds: an awaitable giving the
    // new sandbox's handle, taken only with an id service_answers took (created_sandbox_id).
    // `attempt` carries the flags `abandoned` (set when nobody takes the handle any more) and
    // `killed` (set by a create that killed its sandbox itself, having found the attempt abandoned).
    // A create that fails after the service made its sandbox may say so on its failure
    // (mark_made_before_failing): that sandbox is then killed by its id (kill_id), not looked up by
    // its tag.
    virtual nb::object create(nb::object tag, nb::object attempt, long lifetime) = 0;
    // Kills a sandbox through its handle: an awaitable.
    virtual nb::object kill(nb::object handle) = 0;
    // Closes what a handle that nobody keeps holds open (its connections), as an awaitable; None
    // when nothing is to close.
    virtual nb::object close(nb::object) { return nb::none(); }
    // The handle's sandbox id as service_answers checked it, None when it has none the kit takes;
    // never raises.
    virtual nb::object id_of(nb::handle handle) = 0;
    // The ids of every sandbox carrying `tag`, every page read before anything is killed (a kill
    // shifts the pages that follow); a bounded number of pages. Each id is one service_answers took
    // (take_listed_id): one it refuses is left out, and said so.
    virtual rt::Task<nb::object> list_tagged(nb::object tag) = 0;
    // Kills a sandbox by its id: an awaitable.
    virtual nb::object kill_id(nb::object id) = 0;
    // What the hold of this provider's sandboxes works through.
    virtual std::shared_ptr<SandboxLease> lease() = 0;
    // Makes `handle`, made under `tag`, the instance's live sandbox.
    virtual void adopt(nb::object handle, nb::object tag) = 0;
    // Gives the live sandbox up again: the instance holds no handle.
    virtual void disown() = 0;
    // The handle the instance holds now (the one its calls go through), None when it holds none.
    virtual nb::object held() = 0;
    // The instance the service works for (its attempt in flight and its hold are kept there).
    virtual nb::object owner() = 0;
    // The sandbox's whole lifetime in seconds, counted from its create (the settings'
    // sandbox_timeout, as far as the service allows), and the shortest lifetime a create may ask for.
    virtual long whole_lifetime() = 0;
    virtual long least_lifetime() const { return 1; }
    // The credentials the hold's log lines are masked with.
    virtual std::vector<nb::object> secrets() { return {}; }
    // Whether a create sent again under the same tag names the same sandbox (the service keys it):
    // then a create that timed out is sent once more after its reap found nothing, and the answer,
    // which comes once the first create has ended, is the sandbox to kill.
    virtual bool idempotent_create() const { return false; }
};
using RemoteService = std::shared_ptr<RemoteSandboxService>;

// The longest a remote sandbox outlives the kit's hold on it: the lifetime of each create at most,
// and of each extension while the kit holds it (HOLD_LEASE_SECONDS as the module is loaded).
inline constexpr long kHoldLeaseSeconds = 600;

// The lease of the hold, HOLD_LEASE_SECONDS of `sandbox.base` (looked up at each hold, so that a
// test may shorten it): the longest a lost sandbox runs on.
double hold_lease_seconds();
// The deadline of a loop's end, in seconds: LOOP_END_SECONDS of sandbox.base, as it is now.
double loop_end_seconds();

// The longest an event loop's end (asyncio.run returning) waits for the kit's clean-ups on it, the
// kills of the sandboxes still held there among them, all side by side (LOOP_END_SECONDS of
// `sandbox.base`, looked up at each end). A sandbox whose kill has not ended by then is left to its
// lease, and one warning ("sandboxes_left_to_lease") names every such sandbox.
inline constexpr long kLoopEndSeconds = 20;

// How long one kill request of E2B's may take (the SDK's own bound is a minute); the SDK sends each
// once, the kit's own three tries being the only retries.
inline constexpr double kKillRequestSeconds = 15.0;

// The sandboxes the kit adopted and has not seen end (killed, or gone on the service), those held
// on `loop` alone unless it is None: "<backend> <id>" each.
nb::list sandboxes_left(nb::handle loop);
// One warning `event` naming the sandboxes `left` (a list of sandboxes_left's), `why` first, and
// saying that each ends when its lease runs out. Also written to standard error when the process's
// logging writes the kit's lines nowhere (an application that configured no logging): a program
// that ends leaving billed sandboxes says so.
void tell_left_to_lease(const char* event, nb::handle left, const std::string& why);
// Of the names `left`, those no warning has told yet: each sandbox is named once.
nb::list untold(nb::handle left);
// The one warning naming every sandbox left that no warning has named yet, `why` first; nothing
// when there is none.
void tell_unaccounted(const std::string& why);

// Creates a sandbox under a fresh attempt tag, adopts it and starts holding it; gives the handle. A
// create that fails in a way that may still have made a sandbox is followed by a reap of its tag
// before its failure is raised; a cancelled caller gets its cancellation once the create has ended
// and its sandbox (if any) was killed, adopted or not; a second cancellation ends that wait, and
// the clean-up goes on by itself. For a provisioning a destroy overtook it creates nothing:
// SandboxRejectedError.
rt::Task<nb::object> create_tagged(RemoteService service);
// Raises SandboxRejectedError when a destroy came while the provisioning under way was: a
// provisioning that a destroy overtook neither succeeds nor is retried.
void refuse_if_destroyed(nb::handle owner);
// Kills the sandbox of an attempt that failed after its create ("sandbox_attempt_discarded"), its
// hold ended first; when the kill fails, "sandbox_attempt_discard_failed" names the sandbox and its
// tag is reaped. Raises nothing; runs to its end whatever cancels its caller, whose cancellation is
// then raised.
rt::Task<> discard_attempt(RemoteService service, nb::object handle, nb::object tag);
// Follows a create (a future or task) whose caller gave up to its end: kills the sandbox it made, or
// reaps its tag when it failed in a way that may still have made one. Raises nothing.
rt::Task<> abandon_create(RemoteService service, nb::object create, nb::object tag);
// Looks the tag up and kills what carries it ("sandbox_orphan_reaped" each); a failure of the
// search is "sandbox_orphan_reap_failed". Raises nothing but a cancellation.
rt::Task<> reap_attempt(RemoteService service, nb::object tag);
// Ends the hold of the owner's sandbox (its renewals stop); the sandbox then ends at its lease. When
// the kit has ended the sandbox already (below), waits for that kill to end instead.
rt::Task<> end_hold(nb::object owner);
// The owner's calls go through `handle` from now on (a provisioning switched handles): the kill of
// a dropped instance closes that one's connections, as the instance cannot be asked any more.
void note_held_handle(nb::handle owner, nb::handle handle);
// At the loop's end, the kit's kill of the owner's held sandbox (none for an owner that holds none)
// waits for `earlier`, a release of the runtime's whose clean-up still uses the sandbox (a run's
// teardown that snapshots it), for half the loop's deadline at most.
void kill_at_loop_end_after(nb::handle owner, nb::handle earlier);
// The kit ends a held sandbox itself when its instance is collected (an instance that a finalizer
// revives has lost it all the same) and when the event loop it was provisioned on ends: no sandbox
// outlives its loop. Whether that happened to the owner's sandbox, for any reason, or its loop was
// closed without its shutdown (the sandbox then runs on, and only its id can still end it).
bool hold_given_up(nb::handle owner);
// Raises `error_cls` at once, with a message that says what happened and what to do, when the
// owner's sandbox cannot be used from here: ended when its instance was collected, ended with its
// loop (unless `killed_too` is false: a provisioning only forgets it), or held by another loop than
// the running one. Nothing for an instance that holds no sandbox. The error is final: no retry
// policy tries the call again.
void refuse_if_unusable(nb::handle owner, nb::handle error_cls, bool killed_too = true);
// What a destroy refuses before it touches anything: a sandbox that another running loop holds. One
// that the kit has ended already is only forgotten; one whose loop is closed is killed by its id.
void refuse_destroy_elsewhere(nb::handle owner);
// destroy's part: refuses the provisioning under way, if any, from now on (unless `final` is false:
// the instance gives its sandbox back to be provisioned anew), ends the attempt in flight (its
// sandbox killed) and the hold, then kills `handle` (when not None) to the end whatever cancels the
// caller, whose cancellation is raised afterwards, and last (when final) looks up once more the tags
// of creates that may have made a sandbox no lookup found. Gives the kill's failure, None when it
// succeeded or there was nothing to kill.
rt::Task<nb::object> destroy_remote(RemoteService service, nb::object handle, bool final = true);
// The decorator of a remote provider's provisioning methods (provision, resume_from), applied
// outside their retry policy: it marks the instance as provisioning for the whole call, retries
// and their pauses included, so that a destroy meanwhile refuses what is left of it, and refuses a
// second call while one is under way (SandboxRejectedError, not retried).
nb::object provisioning_call();
// Whether a failure is of the kind an unreachable, refusing or slow service gives (a transport or
// time-out error anywhere in its chain): logged in one line, its traceback at debug level only.
bool operational_failure(nb::handle exc);

// Whether the failure of an action says that its sandbox has ended (killed, or its lifetime
// reached), so that no later action can succeed either: E2B's answer that the sandbox is not
// running or not found, or an error a provider marked so (mark_sandbox_ended) once its service
// said it knows the sandbox no more. A file not found, a refusal, or a service out of reach is not.
bool sandbox_ended(nb::handle exc);
// Marks `error`, an error of the kit about to be raised for an action, as saying that its sandbox
// has ended.
void mark_sandbox_ended(nb::handle error);

}  // namespace tolva::cu
