// The package module, tolva_computer_use: it loads the kit (every eager submodule, the client
// first of the modules it binds from) and gathers the public names in one place: the client, the
// settings, the records, the provider registration functions, the Sentry hooks and the error
// classes. Each is the very object its module defines. Everything else is reached through the
// module that defines it.
#include "runtime/runtime.hpp"

#include <string_view>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace {

constexpr const char* kDoc = R"(Run computer-use agents on desktop sandboxes from asyncio applications.

Layer 1: run a task and read its events as they come::

    async for event in await client.run("Open Firefox"):
        if event.event_type == "SANDBOX_READY":
            print("live view:", event.stream_url)
        elif event.event_type == "STEP_COMPLETED":
            print(event.step_index, event.action.type if event.action else event.message)
        elif event.event_type == "TASK_COMPLETED":
            print(event.result.output)

``run_once`` returns the TaskResult instead, and ``run_sync`` does the same from synchronous code.

Layer 2: hold a session and drive it yourself::

    async with client.session() as session:
        await session.sandbox.prepare()
        await session.desktop.click(100, 200)
        result = await session.task.run("Open the settings")

Quick start::

    from tolva_computer_use import TolvaComputerUseClient, TolvaComputerUseConfig

    config = TolvaComputerUseConfig(sandbox="local", openai_api_key="sk-...")
    client = TolvaComputerUseClient(config)
    result = client.run_sync("Open the calculator and compute 6 x 7")
)";

// The public surface, in the order of `__all__`, each with the module it comes from and its name
// there (the two Sentry hooks are the only names bound under another one).
struct PublicName {
    const char* name;
    const char* module;
    const char* source;
};

constexpr PublicName kSurface[] = {
    {"TolvaComputerUseClient", "client", "TolvaComputerUseClient"},
    {"TolvaComputerUseConfig", "config", "TolvaComputerUseConfig"},
    {"TaskResult", "types", "TaskResult"},
    {"TaskWarning", "types", "TaskWarning"},
    {"TaskEvent", "types", "TaskEvent"},
    {"ActionDetail", "types", "ActionDetail"},
    {"EventType", "types", "EventType"},
    {"RunContext", "types", "RunContext"},
    {"SessionState", "types", "SessionState"},
    {"File", "types", "File"},
    {"Task", "types", "Task"},
    {"TakeoverContext", "types", "TakeoverContext"},
    {"TakeoverResponse", "types", "TakeoverResponse"},
    {"TakeoverState", "types", "TakeoverState"},
    {"ResumeToken", "types", "ResumeToken"},
    {"SandboxDisposition", "types", "SandboxDisposition"},
    {"register_agent", "registry", "register_agent"},
    {"register_sandbox", "registry", "register_sandbox"},
    {"register_artifact", "registry", "register_artifact"},
    {"sentry_before_send", "observability.sentry", "before_send"},
    {"sentry_before_breadcrumb", "observability.sentry", "before_breadcrumb"},
    {"TolvaComputerUseError", "errors", "TolvaComputerUseError"},
    {"InternalError", "errors", "InternalError"},
    {"ConfigError", "errors", "ConfigError"},
    {"MissingDependencyError", "errors", "MissingDependencyError"},
    {"SandboxError", "errors", "SandboxError"},
    {"SandboxProvisionError", "errors", "SandboxProvisionError"},
    {"SandboxAuthError", "errors", "SandboxAuthError"},
    {"SandboxRateLimitError", "errors", "SandboxRateLimitError"},
    {"SandboxRejectedError", "errors", "SandboxRejectedError"},
    {"SnapshotError", "errors", "SnapshotError"},
    {"ResumeError", "errors", "ResumeError"},
    {"InvalidResumeTokenError", "errors", "InvalidResumeTokenError"},
    {"ProviderMismatchError", "errors", "ProviderMismatchError"},
    {"AgentError", "errors", "AgentError"},
    {"AgentStepLimitError", "errors", "AgentStepLimitError"},
    {"DesktopError", "errors", "DesktopError"},
    {"TaskError", "errors", "TaskError"},
    {"TaskFailedError", "errors", "TaskFailedError"},
    {"TaskCancelledError", "errors", "TaskCancelledError"},
    {"TakeoverRequiredError", "errors", "TakeoverRequiredError"},
    {"TakeoverError", "errors", "TakeoverError"},
    {"TakeoverInProgressError", "errors", "TakeoverInProgressError"},
    {"TakeoverNotActiveError", "errors", "TakeoverNotActiveError"},
    {"SessionError", "errors", "SessionError"},
    {"SessionBusyError", "errors", "SessionBusyError"},
    {"SessionNotReadyError", "errors", "SessionNotReadyError"},
    {"SessionNotFoundError", "errors", "SessionNotFoundError"},
    {"TaskNotFoundError", "errors", "TaskNotFoundError"},
    {"InvalidStateTransitionError", "errors", "InvalidStateTransitionError"},
    {"ArtifactStoreError", "errors", "ArtifactStoreError"},
    {"ArtifactConfigError", "errors", "ArtifactConfigError"},
    {"TolvaConnectionError", "errors", "TolvaConnectionError"},
    {"TolvaTimeoutError", "errors", "TolvaTimeoutError"},
};

// Binds the public names, in the order their modules are first imported: the client's import
// loads the rest of the kit, so the others only look names up.
void bind_surface(nb::module_ package) {
    nb::list all;
    for (const char* module : {"client", "config", "errors", "observability.sentry", "registry", "types"}) {
        nb::module_ source = rt::import_submodule(module);
        for (const PublicName& entry : kSurface) {
            if (std::string_view(entry.module) == module) package.attr(entry.name) = source.attr(entry.source);
        }
    }
    for (const PublicName& entry : kSurface) all.append(entry.name);
    package.attr("__all__") = all;
}

}  // namespace

NB_MODULE(tolva_computer_use, m) {
    rt::init_runtime(m);
    m.attr("__doc__") = kDoc;
    rt::init_package(m);
    bind_surface(m);
    m.attr("__version__") = "0.0.0";
}
