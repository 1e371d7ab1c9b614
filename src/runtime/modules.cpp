#include "runtime/modules.hpp"

#include "runtime/classes.hpp"

#include <map>

namespace tolva::rt {

namespace {

struct Entry {
    ModuleInit init = nullptr;
    bool lazy = false;
};

std::map<std::string, Entry>& registry() {
    static auto* r = new std::map<std::string, Entry>();
    return *r;
}

std::string& package_name() {
    static auto* n = new std::string();
    return *n;
}

// "a.b.c" registered implies the package nodes "a" and "a.b".
void add_parents(const std::string& name) {
    auto& r = registry();
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
        r.try_emplace(name.substr(0, dot), Entry{nullptr, true});
    }
}

bool is_package(const std::string& relative) {
    auto& r = registry();
    auto it = r.upper_bound(relative);
    return it != r.end() && it->first.size() > relative.size() &&
           it->first.compare(0, relative.size(), relative) == 0 && it->first[relative.size()] == '.';
}

// Relative name of a full module name that belongs to the package, or empty.
std::string relative_name(const std::string& full) {
    const std::string& pkg = package_name();
    if (full.size() <= pkg.size() + 1 || full.compare(0, pkg.size(), pkg) != 0 || full[pkg.size()] != '.') return {};
    return full.substr(pkg.size() + 1);
}

nb::object make_finder(nb::module_ package) {
    ClassBuilder b("_SubmoduleFinder", package);
    b.doc("Creates the package's compiled submodules on import.");
    b.def(
        "find_spec",
        [](nb::object self, nb::str fullname, nb::object /*path*/, nb::object /*target*/) -> nb::object {
            std::string rel = relative_name(nb::cast<std::string>(fullname));
            if (rel.empty() || !registry().count(rel)) return nb::none();
            return cached_import("importlib.util", "spec_from_loader")(fullname, self,
                                                                       nb::arg("is_package") = is_package(rel));
        },
        nb::arg("self"), nb::arg("fullname"), nb::arg("path").none() = nb::none(),
        nb::arg("target").none() = nb::none());
    // pkgutil's importer protocol (pkgutil.iter_importer_modules): every registered submodule,
    // lazy ones included, without importing any. Names are relative to the package, after
    // `prefix`; nested modules are listed too, since this one finder serves the whole tree.
    b.def(
        "iter_modules",
        [](nb::object, std::string prefix) {
            nb::list out;
            for (auto& [name, entry] : registry()) out.append(nb::make_tuple(prefix + name, is_package(name)));
            return nb::iter(out);
        },
        nb::arg("self"), nb::arg("prefix") = "");
    b.def("create_module", [](nb::object, nb::object) -> nb::object { return nb::none(); });
    b.def("exec_module", [](nb::object, nb::object module) {
        std::string rel = relative_name(nb::cast<std::string>(module.attr("__name__")));
        auto it = registry().find(rel);
        if (it != registry().end() && it->second.init) it->second.init(nb::borrow<nb::module_>(module));
    });
    return b.build(false);
}

}  // namespace

ModuleRegistration::ModuleRegistration(const char* name, ModuleInit init, bool lazy) noexcept {
    std::string n(name);
    registry()[n] = Entry{init, lazy};
    add_parents(n);
}

void init_package(nb::module_ package) {
    package_name() = nb::cast<std::string>(package.attr("__name__"));
    nb::object finder_cls = make_finder(package);
    nb::object finder = finder_cls();
    nb::list meta_path = nb::borrow<nb::list>(nb::module_::import_("sys").attr("meta_path"));
    meta_path.insert(0, finder);
    // Import eager modules; parents sort before children, so packages exist first.
    for (auto& [name, entry] : registry()) {
        if (!entry.lazy) import_submodule(name.c_str());
    }
}

nb::module_ import_submodule(const char* relative) {
    std::string full = package_name() + "." + relative;
    return nb::borrow<nb::module_>(cached_import("importlib", "import_module")(full));
}

}  // namespace tolva::rt
