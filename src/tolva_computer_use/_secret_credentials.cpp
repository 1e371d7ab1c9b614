// tolva_computer_use._sensitive_data: the kit's credentials, masked in every output of the process.
//
// A run's `sensitive_data` is active only in the run's context; the kit's credentials (API keys, the
// credentials written into endpoints, telemetry header values, a live view's address) are another
// matter: the libraries the kit drives keep them and log on threads of their own (an exporter's
// batch thread, an executor's workers, a connection pool closed after the run), where no context of
// the kit's reaches. So they are registered for the process, from the moment the kit is given them,
// and every output masks them whatever context or thread makes it.
//
// Each owner (a settings object, a sandbox instance) registers its values; they stay for as long as
// the owner lives (a weak reference's callback removes them as it dies) or, registered without an
// owner, for the process (what telemetry was started with, which outlives every settings object).
// The mask of all of them in their written forms is compiled once per change and shared by every
// output: reading it costs a lock and a comparison.
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_sensitive_data_internal.hpp"

#include "runtime/runtime.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu {

namespace sensitive_data_detail {

namespace {

// A credential masked in every record of the process is masked in the application's own lines too:
// one shorter than kShortestForEveryRecord is masked only where the kit's own secrets are active, as
// a run's are. It is still one the kit holds: no process the kit starts gets a variable that is it.
bool too_short_for_every_record(const std::string& value) {
    size_t characters = 0;
    for (unsigned char c : value) characters += (c & 0xC0) != 0x80;
    return characters < kShortestForEveryRecord;
}

// Every access is under the mutex; no Python object is made, called or released under it (a
// release can run a finalizer, and a finalizer can end an owner, whose callback takes the mutex).
class CredentialRegistry {
public:
    void add(nb::handle owner, std::vector<std::string> values) {
        values.erase(std::remove_if(values.begin(), values.end(), [](const std::string& v) { return v.empty(); }),
                     values.end());
        if (values.empty()) return;
        PyObject* key = nullptr;  // the process
        if (owner.is_valid() && !owner.is_none() && PyType_SUPPORTS_WEAKREFS(Py_TYPE(owner.ptr()))) key = owner.ptr();
        {
            std::lock_guard lock(mu_);
            auto it = by_owner_.find(key);
            if (it != by_owner_.end()) {
                merge(it->second, values);
                return;
            }
            if (!key) {
                merge(by_owner_[nullptr], values);
                return;
            }
        }
        nb::object ref = nb::steal(PyWeakref_NewRef(key, on_owner_collected().ptr()));
        if (!ref.is_valid()) throw nb::python_error();
        std::lock_guard lock(mu_);
        auto [it, inserted] = by_owner_.try_emplace(key);
        merge(it->second, values);
        if (!inserted) return;  // another registration got there first; `ref` is dropped after the lock
        by_ref_.emplace(ref.ptr(), key);
        it->second.ref = std::move(ref);
    }

    // The mask of every value registered now, each in its written forms; compiled again only after
    // a change. The mask is made of the forms of the values read at its start, each taken then or
    // written here: never of what `forms_` holds later, which another thread that read the values
    // before a change may meanwhile have pruned of a value it did not know (whose mask, left cached,
    // would then miss a credential until the next change).
    SecretMaskPtr mask() {
        std::vector<std::string> unformed;
        std::vector<std::string> all;
        uint64_t version = 0;
        {
            std::lock_guard lock(mu_);
            if (mask_ && mask_version_ == version_) return mask_;
            version = version_;
            for (std::string& v : distinct_values(false)) {
                auto formed = forms_.find(v);
                if (formed == forms_.end()) {
                    unformed.push_back(std::move(v));
                } else {
                    all.insert(all.end(), formed->second.begin(), formed->second.end());
                }
            }
        }
        // Writing the forms calls the writers themselves (repr, json): outside the lock.
        std::vector<std::pair<std::string, std::vector<std::string>>> made;
        for (std::string& v : unformed) {
            std::vector<std::string> forms = credential_forms(v);
            all.insert(all.end(), forms.begin(), forms.end());
            made.emplace_back(std::move(v), std::move(forms));
        }
        SecretMaskPtr mask = all.empty() ? secret_mask_of({}) : std::make_shared<const SecretMask>(longest_first(all));
        std::lock_guard lock(mu_);
        for (auto& [v, forms] : made) forms_.try_emplace(std::move(v), std::move(forms));
        // The forms of values no longer registered go: those registered now, not when this call
        // began, are kept.
        std::vector<std::string> registered = distinct_values(false);
        std::unordered_set<std::string_view> kept(registered.begin(), registered.end());
        for (auto it = forms_.begin(); it != forms_.end();) {
            it = kept.count(it->first) ? std::next(it) : forms_.erase(it);
        }
        // A change meanwhile leaves the next reader to compile again.
        if (version == version_) {
            mask_ = mask;
            mask_version_ = version;
        }
        return mask;
    }

    std::vector<std::string> values(bool with_short) {
        std::lock_guard lock(mu_);
        return longest_first(distinct_values(with_short));
    }

private:
    struct Entry {
        nb::object ref;  // invalid for the process's own entry
        std::vector<std::string> values;
    };

    // Called under the lock.
    void merge(Entry& entry, const std::vector<std::string>& values) {
        for (const std::string& v : values) {
            if (std::find(entry.values.begin(), entry.values.end(), v) != entry.values.end()) continue;
            entry.values.push_back(v);
            ++version_;
        }
    }

    // Called under the lock.
    std::vector<std::string> distinct_values(bool with_short) const {
        std::vector<std::string> out;
        std::unordered_set<std::string_view> seen;
        for (const auto& [owner, entry] : by_owner_) {
            for (const std::string& v : entry.values) {
                if (!with_short && too_short_for_every_record(v)) continue;
                if (seen.insert(v).second) out.push_back(v);
            }
        }
        return out;
    }

    void forget(nb::handle ref) {
        Entry gone;
        {
            std::lock_guard lock(mu_);
            auto r = by_ref_.find(ref.ptr());
            if (r == by_ref_.end()) return;
            auto e = by_owner_.find(r->second);
            if (e != by_owner_.end() && e->second.ref.ptr() == ref.ptr()) {
                gone = std::move(e->second);
                by_owner_.erase(e);
                ++version_;
            }
            by_ref_.erase(r);
        }
        // `gone` releases the weak reference here, outside the lock.
    }

    nb::handle on_owner_collected() {
        static rt::Pinned callback;
        if (!callback) callback = nb::cpp_function([this](nb::handle ref) { forget(ref); });
        return callback;
    }

    std::mutex mu_;
    std::unordered_map<PyObject*, Entry> by_owner_;  // nullptr: the process
    std::unordered_map<PyObject*, PyObject*> by_ref_;
    uint64_t version_ = 0;
    uint64_t mask_version_ = 0;
    SecretMaskPtr mask_;
    std::unordered_map<std::string, std::vector<std::string>> forms_;  // by value
};

CredentialRegistry& registry() {
    static auto* r = new CredentialRegistry();  // never destroyed: it holds Python objects
    return *r;
}

}  // namespace

SecretMaskPtr credential_mask() { return registry().mask(); }

std::vector<std::string> credential_values() { return registry().values(false); }

std::vector<std::string> held_credentials() { return registry().values(true); }

}  // namespace sensitive_data_detail

void register_credentials(nb::handle owner, const std::vector<nb::object>& values) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const nb::object& v : values) {
        sensitive_data_detail::require_str(v, "a credential");
        texts.push_back(rt::utf8(v));
    }
    sensitive_data_detail::registry().add(owner, std::move(texts));
}

}  // namespace tolva::cu
