// tolva_computer_use._sensitive_data: the secret values remembered per error, so that an error
// reported after its run has ended (or in another task) is still masked with the values that
// were active when it was built, and those of every error of its tree.
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/_sensitive_data_internal.hpp"

#include "runtime/runtime.hpp"

#include <cstddef>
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

// Process-wide table from an error (by identity) to the mask of the values active when it was
// built. Each entry holds a weak reference whose callback removes the entry as the error dies,
// before its address can be reused. Every access is under the mutex; Python objects are created
// and released outside it.
class CapturedTable {
public:
    void put(nb::handle error, SecretMaskPtr mask) {
        {
            std::lock_guard lock(mu_);
            auto it = by_error_.find(error.ptr());
            if (it != by_error_.end()) {
                it->second.mask = std::move(mask);
                return;
            }
        }
        nb::object ref = nb::steal(PyWeakref_NewRef(error.ptr(), on_error_collected().ptr()));
        if (!ref.is_valid()) throw nb::python_error();
        std::lock_guard lock(mu_);
        auto [it, inserted] = by_error_.try_emplace(error.ptr(), Entry{nb::object(), mask});
        if (!inserted) {
            it->second.mask = std::move(mask);
            return;  // another capture got there first; `ref` is dropped after the lock is released
        }
        by_ref_.emplace(ref.ptr(), error.ptr());
        it->second.ref = std::move(ref);
    }

    SecretMaskPtr get(nb::handle error) {
        std::lock_guard lock(mu_);
        auto it = by_error_.find(error.ptr());
        return it == by_error_.end() ? SecretMaskPtr() : it->second.mask;
    }

    size_t size() {
        std::lock_guard lock(mu_);
        return by_error_.size();
    }

private:
    struct Entry {
        nb::object ref;
        SecretMaskPtr mask;
    };

    void forget(nb::handle ref) {
        Entry gone;
        {
            std::lock_guard lock(mu_);
            auto r = by_ref_.find(ref.ptr());
            if (r == by_ref_.end()) return;
            auto e = by_error_.find(r->second);
            if (e != by_error_.end() && e->second.ref.ptr() == ref.ptr()) {
                gone = std::move(e->second);
                by_error_.erase(e);
            }
            by_ref_.erase(r);
        }
        // `gone` releases the weak reference here, outside the lock.
    }

    nb::handle on_error_collected() {
        static rt::Pinned callback;
        if (!callback) callback = nb::cpp_function([this](nb::handle ref) { forget(ref); });
        return callback;
    }

    std::mutex mu_;
    std::unordered_map<PyObject*, Entry> by_error_;
    std::unordered_map<PyObject*, PyObject*> by_ref_;
};

CapturedTable& captured_table() {
    static auto* table = new CapturedTable();  // never destroyed: it holds Python objects
    return *table;
}

// Errors looked at in one tree: a bound against hostile trees, far above any real one.
constexpr size_t kMaxTreeErrors = 1000;

// The errors of the error's tree: each error of its chain and, for an exception group (what
// asyncio.TaskGroup raises), the trees of its members; each error once.
std::vector<nb::object> exception_tree(nb::handle error) {
    std::vector<nb::object> out;
    std::unordered_set<PyObject*> seen;
    std::vector<nb::object> pending{nb::borrow(error)};
    while (!pending.empty() && out.size() < kMaxTreeErrors) {
        nb::object top = std::move(pending.back());
        pending.pop_back();
        for (nb::object& e : exception_chain(top)) {
            if (!seen.insert(e.ptr()).second) continue;
            if (PyObject_TypeCheck(e.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_BaseExceptionGroup))) {
                nb::object members = e.attr("exceptions");
                for (Py_ssize_t i = static_cast<Py_ssize_t>(nb::len(members)) - 1; i >= 0; --i) {
                    pending.push_back(members[i]);
                }
            }
            out.push_back(std::move(e));
        }
    }
    return out;
}

}  // namespace

// The error, then its explicit cause or else its context, until the chain ends or loops.
std::vector<nb::object> exception_chain(nb::handle error) {
    std::vector<nb::object> chain;
    std::unordered_set<PyObject*> seen;
    nb::object cur = nb::borrow(error);
    while (cur.is_valid() && !cur.is_none() && seen.insert(cur.ptr()).second) {
        chain.push_back(cur);
        nb::object cause = nb::getattr(cur, "__cause__", nb::none());
        cur = cause.is_none() ? nb::getattr(cur, "__context__", nb::none()) : cause;
    }
    return chain;
}

// The active values plus those captured along the error's tree, longest first.
std::vector<std::string> values_for(nb::handle error, const SecretMask& active, bool& only_active) {
    std::vector<std::string> all = active.values();
    size_t active_count = all.size();
    for (const nb::object& e : exception_tree(error)) {
        if (SecretMaskPtr m = captured_table().get(e)) all.insert(all.end(), m->values().begin(), m->values().end());
    }
    std::vector<std::string> out = longest_first(std::move(all));
    only_active = out.size() == active_count;
    return out;
}

size_t captured_entry_count() { return captured_table().size(); }

}  // namespace sensitive_data_detail

namespace sd = sensitive_data_detail;

void capture_secret_values(nb::handle error) {
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(error.ptr()))) return;
    SecretMaskPtr active = active_secret_mask();
    if (active->empty()) return;
    sd::captured_table().put(error, std::move(active));
}

std::vector<std::string> captured_secret_values(nb::handle error) {
    if (!error.is_valid()) return {};
    SecretMaskPtr m = sd::captured_table().get(error);
    return m ? m->values() : std::vector<std::string>{};
}

}  // namespace tolva::cu
