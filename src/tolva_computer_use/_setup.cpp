// tolva_computer_use._setup: the body of the console command `tolva-computer-use-setup`, which a user
// runs once after installing the recording extra. It runs Playwright's own installer for the
// Chromium browser that the live-view recorder launches, as a child process of this interpreter
// that shares its standard streams, so the installer's progress reaches the user as it comes, and
// the environment without the kit's credentials (_child_environment.hpp).
//
// The command's exit status tells a script what happened: 1 when Playwright is missing, the
// installer's own status when it fails, and, when a signal ended the installer, 128 plus the
// signal's number, as a shell reports it (the child's status is negative then, which an exit
// status would wrap round to 256 - N).
//
// It takes no arguments: `-h`/`--help` prints its usage and exits 0, anything else is refused with
// the usage and status 2 (argparse's own handling), before anything is installed.
//
// Nothing in the kit imports this module; it uses no settings and no logger.
#include "runtime/runtime.hpp"
#include "tolva_computer_use/_child_environment.hpp"

#include <cstdio>
#include <string>

namespace nb = nanobind;
namespace rt = tolva::rt;

namespace tolva::cu::setup {

// One whole line on sys.stdout or sys.stderr, flushed at once: the installer writes to the same
// descriptors, and its output must come after ours.
void write_line(const char* stream_name, const std::string& line) {
    nb::object stream = rt::attr_or_none(rt::import_module("sys"), stream_name);
    if (stream.is_none()) return;
    stream.attr("write")(rt::str_of(line + "\n"));
    stream.attr("flush")();
}

[[noreturn]] void exit_with(long status) { rt::raise_instance(nb::handle(PyExc_SystemExit)(status)); }

std::string signal_name(long number) {
    try {
        return rt::utf8(rt::import_attr("signal", "Signals")(number).attr("name"));
    } catch (nb::python_error& e) {
        if (rt::is_cancellation(e)) throw;
        return "signal " + std::to_string(number);  // one the signal module has no name for
    }
}

constexpr const char* kDescription =
    "Install the Chromium browser that live-view recording launches, with Playwright's own installer "
    "(python -m playwright install chromium). Run it once after installing tolva-computer-use[recording].";

// The command line, read with argparse: --help and any unknown argument end the command here.
void parse_arguments() {
    nb::object parser = rt::import_attr("argparse", "ArgumentParser")(nb::arg("prog") = "tolva-computer-use-setup",
                                                                      nb::arg("description") = kDescription);
    parser.attr("parse_args")();
}

void install_browsers() {
    parse_arguments();
    try {
        rt::import_module("playwright");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        write_line("stderr", "playwright is not installed.");
        write_line("stderr", "Install it with:  pip install tolva-computer-use[recording]");
        exit_with(1);
    }
    write_line("stdout", "Installing Playwright Chromium browsers...");
    nb::object python = rt::import_attr("sys", "executable");
    nb::object status = rt::import_attr("subprocess", "call")(
        nb::make_tuple(python, "-m", "playwright", "install", "chromium"), nb::arg("env") = child_environment());
    long code = nb::cast<long>(status);
    if (code < 0) {
        write_line("stderr", "playwright install chromium failed (killed by " + signal_name(-code) + ").");
        exit_with(128 - code);
    }
    if (code != 0) {
        char line[96];
        std::snprintf(line, sizeof line, "playwright install chromium failed (exit code %ld).", code);
        write_line("stderr", line);
        exit_with(code);
    }
    write_line("stdout", "Playwright Chromium browsers installed successfully.");
}

void init(nb::module_ m) {
    m.attr("__doc__") = "The console command tolva-computer-use-setup, which installs the browser the recorder uses.";
    rt::def(m, "install_browsers", "", &install_browsers,
            rt::doc("Install the Chromium browser that live-view recording launches, with Playwright's own installer. "
                    "Exits with status 1 when Playwright is missing, with the installer's status when it fails "
                    "(128 + N when signal N ended it)."));
}

}  // namespace tolva::cu::setup

TOLVA_LAZY_SUBMODULE("_setup", tolva::cu::setup::init);
