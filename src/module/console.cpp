/*
 * Builds the module's user messages and prints them through Python. Each public function hands its
 * literals and values to report, which packs them into a tuple; write_line turns that into a
 * single string and write passes it to Python. Callers must hold the interpreter lock, and a
 * report may run arbitrary Python code, since sys.stdout is looked up afresh for each line and can
 * be any object.
 */
#include "module/console.h"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>

#include "module/interpreter_lock.h"

namespace varnel::console {
namespace {

namespace py = pybind11;

void write(const py::object& write_method, const py::object& text) {
    PyObject* const result = call_parking_at_shutdown(write_method.ptr(), text.ptr());
    // A null result means a Python error is pending; error_already_set takes it over and carries
    // it to the caller.
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
}

void write_line(const py::tuple& pieces) {
    py::tuple strings(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) strings[i] = py::str(pieces[i]);
    const py::object line = py::str(" ").attr("join")(strings);
    py::object stdout_file;
    try {
        // Only this lookup is forgiven: the text was converted before it, and the write attribute
        // is fetched after the try, so errors from either still propagate.
        stdout_file = py::module_::import("sys").attr("stdout");
    } catch (const py::error_already_set&) {
        return;  // no sys.stdout (it was deleted, or shutdown has cleared it)
    }
    const py::object write_method = stdout_file.attr("write");
    write(write_method, line);
    write(write_method, py::str("\n"));
}

template <typename... Pieces>
void report(Pieces&&... pieces) {
    write_line(py::make_tuple(std::forward<Pieces>(pieces)...));
}

}  // namespace

// The whole message catalogue, byte for byte.

void greeting() { report("Varnel'in C++ çekirdeği çalışıyor!"); }

void reading_file(std::string_view path) { report("C++: ", path, " dosyası okunuyor..."); }

void cannot_open_file() { report("HATA: Dosya açılamadı!"); }

void unconvertible_cell(std::string_view cell) {
    report("C++: '", cell, "' double'a çevrilemedi. NaN olarak işaretleniyor.");
}

void load_summary(std::uint64_t rows, std::uint64_t columns) {
    report("C++: ", rows, " satır ve ", columns, " sütun başarıyla okundu.");
}

void column_requested(std::string_view name) { report("C++: ", name, " sutun verisi isteniyor."); }

void column_not_found(std::string_view name) { report("HATA: ", name, " sutunu bulunamadi."); }

// The join also puts spaces inside the quotes: for the name age the line reads HATA: ' age '
// sutunu bulunamadi.
void quoted_column_not_found(std::string_view name) { report("HATA: '", name, "' sutunu bulunamadi."); }

void preprocessing_started() { report("C++: Veri otomatik olarak ön isleniyor..."); }

void column_mean(std::string_view name, double mean) {
    report("C++: '", name, "' sutununun ortalamasi hesaplandi: ", mean);
}

void cell_filled(std::string_view name) {
    report("C++: '", name, "' sutunundaki bir NaN degeri ortalama ile dolduruldu.");
}

void preprocessing_finished() { report("C++: On isleme tamamladi."); }

}  // namespace varnel::console
