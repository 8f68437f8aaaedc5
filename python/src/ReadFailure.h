// A refusal by the reader of a file or of one of its parts, as the
// extension modules raise it: mizorel.RapFileError, naming the file, the
// part and the reason.
#ifndef MIZOREL_PYTHON_READFAILURE_H
#define MIZOREL_PYTHON_READFAILURE_H

#include <pybind11/pybind11.h>

#include <cstdint>
#include <exception>
#include <string>

#include "Reader.h"

struct ReadFailure {
    std::string name;
    int code = 0;
    std::int32_t part = -1;  // -1 when the file itself was refused
    std::string partTime;
    std::string message;  // the reader's own line, as it gave it (Shift_JIS where Japanese)
};

// Makes a ReadFailure thrown by a module's functions mizorel.RapFileError.
inline void registerReadFailure() {
    namespace py = pybind11;
    py::register_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) std::rethrow_exception(pending);
        } catch (const ReadFailure &failure) {
            const py::object makeError = py::module_::import("mizorel._errors").attr("reader_error");
            const py::object part = failure.part >= 0 ? py::object(py::int_(failure.part)) : py::none();
            const py::object error =
                makeError(py::bytes(failure.name), failure.code, readerResultText(failure.code), part,
                          failure.partTime, py::bytes(failure.message));
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
        }
    });
}

#endif
