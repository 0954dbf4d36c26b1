// The compiled part of the Python package netjac: the module's call, the library's evaluation,
// the builder and the command's trainer. Failures with a module identifier become
// netjac.NetjacError (defined in Python, netjac/_errors.py).
#include "binding.h"

namespace netjac::python {

namespace {

// The exception class for an identifier, from the package's Python side.
py::object errorClass(const std::string& identifier) {
  py::module_ errors = py::module_::import("netjac._errors");
  return errors.attr(identifier == "netjac:definition" ? "DefinitionError" : "NetjacError");
}

}  // namespace

}  // namespace netjac::python

PYBIND11_MODULE(_netjac, m) {
  namespace py = pybind11;
  using netjac::python::ModuleError;
  m.doc() = "netjac's compiled part; use the netjac package.";
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const ModuleError& e) {
      py::object cls = netjac::python::errorClass(e.identifier);
      py::object error = cls(e.identifier, e.message);
      PyErr_SetObject(cls.ptr(), error.ptr());
    }
  });
  netjac::python::bindCall(m);
  netjac::python::bindBuiltNetwork(m);
  netjac::python::bindNetwork(m);
  netjac::python::bindForecast(m);
  // For the tests: the calls in flight, so that a test can wait for one to be running.
  m.def("_calls_in_flight", &netjac::python::callsInFlight);
  // Python's atexit functions run before the interpreter starts to come apart, after the
  // threads that are not daemons have been joined.
  py::module_::import("atexit").attr("register")(
      py::cpp_function(&netjac::python::finishCallsInFlight));
}
