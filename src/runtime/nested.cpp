#include "runtime/nested.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

namespace tolva::rt {

namespace {

// Containers already copied during one walk, by identity. Most values hold none or a few, so a
// short list is searched before a hash map is built.
class CopyMemo {
public:
    PyObject* find(PyObject* original) const {
        if (!index_.empty()) {
            auto it = index_.find(original);
            return it == index_.end() ? nullptr : entries_[it->second].second.ptr();
        }
        for (const auto& [o, c] : entries_) {
            if (o.ptr() == original) return c.ptr();
        }
        return nullptr;
    }
    void put(nb::handle original, nb::handle copy) {
        // The original is held so that its address cannot be reused during the walk.
        entries_.emplace_back(nb::borrow(original), nb::borrow(copy));
        if (!index_.empty() || entries_.size() > kLinearLimit) {
            if (index_.empty()) {
                for (size_t i = 0; i < entries_.size(); ++i) index_[entries_[i].first.ptr()] = i;
            } else {
                index_[original.ptr()] = entries_.size() - 1;
            }
        }
    }

private:
    static constexpr size_t kLinearLimit = 16;
    std::vector<std::pair<nb::object, nb::object>> entries_;
    std::unordered_map<PyObject*, size_t> index_;
};

class Walker {
public:
    Walker(const NestedFn& text, const NestedFn& leaf, bool keys) : text_(text), leaf_(leaf), keys_(keys) {}

    nb::object walk(nb::handle root) {
        PyObject* p = root.ptr();
        if (PyUnicode_Check(p)) return text_(root);
        if (!is_container(p)) return leaf_ ? leaf_(root) : nb::borrow(root);
        push(root);
        for (;;) {
            Frame& f = stack_.back();
            // Holds the item while it is walked: `text` may run Python code that drops it from
            // the copy's slot.
            nb::object item = nb::borrow(next_item(f));
            if (!item.is_valid()) {
                nb::object done = finish(f);
                stack_.pop_back();
                if (stack_.empty()) return done;
                deliver(std::move(done));
                continue;
            }
            PyObject* q = item.ptr();
            if (PyUnicode_Check(q)) {
                nb::object walked = text_(item);
                if (walked.ptr() != q || f.kind == Kind::Tuple) deliver(std::move(walked));
            } else if (is_container(q)) {
                if (PyObject* done = memo_.find(q)) {
                    deliver(nb::borrow(done));
                } else {
                    push(item);
                }
            } else {
                nb::object walked = leaf_ ? leaf_(item) : nb::borrow(item);
                if (walked.ptr() != q || f.kind == Kind::Tuple) deliver(std::move(walked));
            }
        }
    }

private:
    enum class Kind { Dict, List, Tuple };

    // A container being copied. Dicts and lists are copied first and their items replaced in
    // place: nothing else can reach the copy, so replacing the values of its existing keys while
    // iterating is safe whatever `text` runs. Keys that change are renamed when the dict is done,
    // in their order. A tuple's items are gathered, then it is built.
    struct Frame {
        Kind kind;
        nb::object original;
        nb::object copy;                                      // dict or list copy; the tuple once built
        Py_ssize_t pos = 0;                                   // PyDict_Next position, or the next index
        nb::object key;                                       // dict: the key whose value is being walked
        std::vector<nb::object> items;                        // tuple: the walked items so far
        bool renamed = false;                                 // dict: a key changed
        std::vector<std::pair<nb::object, nb::object>> keys;  // dict, once renamed: (old, new) of every key
    };

    static bool is_container(PyObject* p) { return PyDict_Check(p) || PyList_Check(p) || PyTuple_Check(p); }

    void push(nb::handle container) {
        PyObject* p = container.ptr();
        Frame f;
        f.original = nb::borrow(container);
        if (PyDict_Check(p)) {
            f.kind = Kind::Dict;
            // A subclass may keep an order of its own (an OrderedDict after move_to_end): the
            // copy follows its iteration, where the storage under it would not.
            f.copy = nb::steal(PyDict_Copy(p));
        } else if (PyList_Check(p)) {
            f.kind = Kind::List;
            f.copy = nb::steal(PyList_GetSlice(p, 0, PY_SSIZE_T_MAX));
        } else {
            f.kind = Kind::Tuple;
            f.items.reserve(static_cast<size_t>(PyTuple_GET_SIZE(p)));
        }
        if (f.kind != Kind::Tuple) {
            if (!f.copy.is_valid()) throw nb::python_error();
            memo_.put(container, f.copy);
        }
        stack_.push_back(std::move(f));
    }

    // Puts a walked value into the slot of the top frame that is waiting for it.
    void deliver(nb::object walked) {
        Frame& f = stack_.back();
        switch (f.kind) {
            case Kind::Dict:
                if (PyDict_SetItem(f.copy.ptr(), f.key.ptr(), walked.ptr()) < 0) throw nb::python_error();
                break;
            case Kind::List:
                PyList_SetItem(f.copy.ptr(), f.pos - 1, walked.release().ptr());
                break;
            case Kind::Tuple:
                f.items.push_back(std::move(walked));
                break;
        }
    }

    // The next item of the top frame, or an invalid handle when it has none left.
    nb::handle next_item(Frame& f) {
        switch (f.kind) {
            case Kind::Dict: {
                PyObject *key, *val;
                if (!PyDict_Next(f.copy.ptr(), &f.pos, &key, &val)) return nb::handle();
                f.key = nb::borrow(key);
                if (keys_) note_key(f);
                return val;
            }
            case Kind::List:
                if (f.pos >= PyList_GET_SIZE(f.copy.ptr())) return nb::handle();
                return PyList_GET_ITEM(f.copy.ptr(), f.pos++);
            case Kind::Tuple:
                if (f.pos >= PyTuple_GET_SIZE(f.original.ptr())) return nb::handle();
                return PyTuple_GET_ITEM(f.original.ptr(), f.pos++);
        }
        return nb::handle();
    }

    void note_key(Frame& f) {
        nb::object renamed = PyUnicode_Check(f.key.ptr()) ? text_(f.key) : nb::object(f.key);
        if (!f.renamed && renamed.ptr() != f.key.ptr()) {
            // The first changed key: every key before it stays as it is.
            f.renamed = true;
            Py_ssize_t pos = 0;
            PyObject *k, *v;
            while (PyDict_Next(f.copy.ptr(), &pos, &k, &v) && k != f.key.ptr()) {
                f.keys.emplace_back(nb::borrow(k), nb::borrow(k));
            }
        }
        if (f.renamed) f.keys.emplace_back(f.key, std::move(renamed));
    }

    nb::object finish(Frame& f) {
        if (f.kind == Kind::Dict && f.renamed) {
            // Rebuilt in place, so that a container reached through itself keeps the one copy.
            nb::dict values = nb::steal<nb::dict>(PyDict_Copy(f.copy.ptr()));
            PyDict_Clear(f.copy.ptr());
            for (auto& [old_key, new_key] : f.keys) {
                if (PyDict_SetItem(f.copy.ptr(), new_key.ptr(), PyDict_GetItem(values.ptr(), old_key.ptr())) < 0) {
                    throw nb::python_error();
                }
            }
        }
        if (f.kind != Kind::Tuple) return std::move(f.copy);
        nb::object t = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(f.items.size())));
        if (!t.is_valid()) throw nb::python_error();
        for (size_t i = 0; i < f.items.size(); ++i) {
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), f.items[i].release().ptr());
        }
        // Only complete tuples are remembered: a tuple reached again through its own items (by
        // way of a list or dict inside it) is copied once more, which still ends.
        memo_.put(f.original, t);
        return t;
    }

    const NestedFn& text_;
    const NestedFn& leaf_;
    bool keys_;
    CopyMemo memo_;
    std::vector<Frame> stack_;
};

}  // namespace

nb::object map_nested(nb::handle value, const NestedFn& text, const NestedFn& leaf, bool keys) {
    Walker walker(text, leaf, keys);
    return walker.walk(value);
}

}  // namespace tolva::rt
