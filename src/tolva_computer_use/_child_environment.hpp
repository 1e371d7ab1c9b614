// The environment of every process the kit starts on this machine: the host desktop's clipboard
// and typing helpers (xclip, xsel, xdotool), Playwright's driver for a live-view recording (and,
// through it, the browser and the video encoder it starts), the browser's installer. Each gets the
// process's own environment without the kit's credentials: none of them needs one, and an
// environment is readable by every process of the same user (/proc/<pid>/environ, `ps e`) and
// passed on to whatever the child starts in turn.
//
// A variable is one of the kit's credentials when its name is one under which the kit or a client
// library it drives reads a credential (the model, sandbox, object-store, Sentry and telemetry
// keys and headers, in their TOLVACU_ and vendor names, in any case: the settings read them so),
// when it is an endpoint the kit reads that carries credentials written into it
// ("https://user:password@host"), or when its value is or holds a credential of the kit, in any
// form it travels in (as given, percent-encoded, Base64, a Basic header's "user:password", escaped
// by a writer), under any other name: one registered for the process, a secret of the task run in
// the current context, or one the environment itself holds under a credential's or an endpoint's
// name (a settings object may not read it until later, or never). One of fewer than six characters
// goes only when it is the whole value.
//
// Kit-private; all need the GIL.
#pragma once

#include "runtime/python.hpp"

namespace tolva::cu {

namespace nb = nanobind;

// os.environ as it is now, without the kit's credentials: a new dict, for subprocess's env=.
nb::dict child_environment();

// Removes the kit's credentials from `environment` (a dict of str to str) in place.
void drop_credentials(nb::dict environment);

}  // namespace tolva::cu
