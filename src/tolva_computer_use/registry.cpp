// tolva_computer_use.registry: the one process-wide table that turns the provider names of the
// settings ("openai", "local", "minio", ...) into new provider instances.
//
// Each family (agents, sandboxes, artifact stores) is a plain dict from name to factory: a name is
// used exactly as given, a dict keeps the order in which names were first registered (which the
// refusals list), and registering a name again replaces its factory in place. A factory is any
// callable taking the settings object; the kit's own providers are their classes. Nothing is
// cached and nothing of a failed resolution is kept: every resolution calls the factory again.
//
// Every operation is one dict read or write under the GIL, followed for a resolution by the
// factory call outside any registry state, so no lock is needed.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_sensitive_data.hpp"
#include "tolva_computer_use/errors.hpp"

#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::registry {

namespace {

constexpr const char* kAgentSDisabled =
    "Agent-S (agent='agents') is temporarily disabled because gui-agents does not support Python >=3.12.1. Use "
    "agent='openai', or install 'gui-agents>=0.3.0' (Python <=3.12.0 only) and call register_agent('agents', "
    "AgentSAgent).";

// The process-wide registry, made when the module is built.
rt::Pinned the_registry;

// "Unknown <family> provider 'name'. Registered: ['a', 'b']", the names quoted as repr() quotes
// them and masked, since a name may come from anywhere in the settings.
std::string unknown_message(const char* family, nb::handle name, nb::handle factories) {
    std::string registered = "[";
    bool first = true;
    for (nb::handle known : factories) {
        if (!first) registered += ", ";
        first = false;
        registered += quoted(known);
    }
    registered += "]";
    return std::string("Unknown ") + family + " provider " + quoted(name) + ". Registered: " + registered;
}

[[noreturn]] void refuse(const std::string& message) { rt::raise(err::ConfigError, mask_output(rt::str_of(message))); }

// The factory registered under `name`, or an invalid object.
nb::object factory_of(nb::handle factories, nb::handle name) {
    PyObject* found = nullptr;
    // By equality of the name as given: an unhashable name simply names nothing registered.
    int has = PyDict_GetItemRef(factories.ptr(), name.ptr(), &found);
    if (has < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        return nb::object();
    }
    return nb::steal(found);
}

void init_registry(nb::object self) {
    self.attr("_agents") = nb::dict();
    self.attr("_sandboxes") = nb::dict();
    self.attr("_artifacts") = nb::dict();
}

void put(nb::object self, const char* family, nb::object name, nb::object factory) {
    nb::object factories = self.attr(family);
    if (PyDict_SetItem(factories.ptr(), name.ptr(), factory.ptr()) != 0) throw nb::python_error();
}

nb::object unknown_agent_message(nb::object self, nb::object name) {
    if (PyUnicode_Check(name.ptr()) && rt::equals(name, "agents")) return rt::str_of(kAgentSDisabled);
    return rt::str_of(unknown_message("agent", name, self.attr("_agents")));
}

nb::object resolve_agent(nb::object self, nb::object name, nb::object config) {
    nb::object factory = factory_of(self.attr("_agents"), name);
    // The Agent S message is chosen only after the look-up failed: once a caller registers
    // "agents", it resolves like any other name.
    if (!factory.is_valid()) refuse(rt::utf8(unknown_agent_message(self, name)));
    return factory(config);
}

nb::object resolve_sandbox(nb::object self, nb::object name, nb::object config) {
    nb::object factories = self.attr("_sandboxes");
    nb::object factory = factory_of(factories, name);
    if (!factory.is_valid()) refuse(unknown_message("sandbox", name, factories));
    return factory(config);
}

nb::object resolve_artifact(nb::object self, nb::object name, nb::object config) {
    nb::object factories = self.attr("_artifacts");
    nb::object factory = factory_of(factories, name);
    if (!factory.is_valid()) refuse(unknown_message("artifact", name, factories));
    return factory(config);
}

// The kit's own providers, in this order; the OpenSandbox sandbox (last, through a factory that
// loads its module on first use) joins with its provider. The E2B sandbox's module loads no SDK.
struct Builtin {
    const char* family;  // the registry method
    const char* name;
    const char* module;  // relative to the package
    const char* cls;
};
constexpr Builtin kBuiltins[] = {
    {"register_agent", "openai", "agent.openai_agent", "OpenAIAgent"},
    {"register_sandbox", "e2b", "sandbox.e2b", "E2BSandbox"},
    {"register_sandbox", "local", "sandbox.local", "LocalDesktopSandbox"},
    {"register_artifact", "local", "artifact.local", "LocalArtifact"},
    {"register_artifact", "minio", "artifact.minio", "MinIOArtifact"},
};

// The OpenSandbox provider's module (and its SDK) load only when "opensandbox" is first resolved.
nb::object opensandbox_factory(nb::object config) {
    return rt::import_submodule("sandbox.opensandbox").attr("OpenSandboxComputer")(config);
}

void register_builtins() {
    for (const Builtin& b : kBuiltins) {
        the_registry.get().attr(b.family)(b.name, rt::import_submodule(b.module).attr(b.cls));
    }
    nb::object factory = nb::cpp_function(&opensandbox_factory, nb::name("_opensandbox_factory"));
    the_registry.get().attr("register_sandbox")("opensandbox", factory);
}

void init(nb::module_ m) {
    m.doc() = "The provider registry: agents, sandboxes and artifact stores by name.";
    rt::import_submodule("errors");
    m.attr("_AGENT_S_DISABLED_MESSAGE") = kAgentSDisabled;

    rt::ClassBuilder b("ProviderRegistry", m);
    b.doc(
        "Factories of agents, sandboxes and artifact stores by provider name; a resolution builds a new "
        "provider from the settings.");
    b.def("__init__", "self", &init_registry);
    b.def(
        "register_agent", "self, name, factory",
        [](nb::object self, nb::object name, nb::object factory) { put(self, "_agents", name, factory); },
        rt::doc("Register `factory(config) -> BaseAgent` under `name`, replacing any earlier one."));
    b.def(
        "register_sandbox", "self, name, factory",
        [](nb::object self, nb::object name, nb::object factory) { put(self, "_sandboxes", name, factory); },
        rt::doc("Register `factory(config) -> BaseSandbox` under `name`, replacing any earlier one."));
    b.def(
        "register_artifact", "self, name, factory",
        [](nb::object self, nb::object name, nb::object factory) { put(self, "_artifacts", name, factory); },
        rt::doc("Register `factory(config) -> BaseArtifact` under `name`, replacing any earlier one."));
    b.def("resolve_agent", "self, name, config", &resolve_agent,
          rt::doc("A new agent from the factory registered under `name`; ConfigError when there is none."));
    b.def("_unknown_agent_message", "self, name", &unknown_agent_message,
          rt::doc("The refusal of an agent name that nothing is registered under."));
    b.def("resolve_sandbox", "self, name, config", &resolve_sandbox,
          rt::doc("A new sandbox from the factory registered under `name`; ConfigError when there is none."));
    b.def("resolve_artifact", "self, name, config", &resolve_artifact,
          rt::doc("A new artifact store from the factory registered under `name`; ConfigError when there is "
                  "none."));
    nb::object cls = b.build();

    the_registry = cls();
    m.attr("_registry") = the_registry.get();
    rt::def(m, "_register_builtins", "", &register_builtins,
            rt::doc("Register the kit's own providers on the process-wide registry (done once, on import)."));
    rt::def(
        m, "register_agent", "name, factory",
        [](nb::object name, nb::object factory) { the_registry.get().attr("register_agent")(name, factory); },
        rt::doc("Register an agent factory under `name` on the process-wide registry."));
    rt::def(
        m, "register_sandbox", "name, factory",
        [](nb::object name, nb::object factory) { the_registry.get().attr("register_sandbox")(name, factory); },
        rt::doc("Register a sandbox factory under `name` on the process-wide registry."));
    rt::def(
        m, "register_artifact", "name, factory",
        [](nb::object name, nb::object factory) { the_registry.get().attr("register_artifact")(name, factory); },
        rt::doc("Register an artifact store factory under `name` on the process-wide registry."));
    rt::def(
        m, "get_registry", "", []() { return nb::borrow(the_registry.get()); },
        rt::doc("The process-wide registry, the same object on every call."));
    register_builtins();
}

}  // namespace

}  // namespace tolva::cu::registry

TOLVA_SUBMODULE("registry", tolva::cu::registry::init);
