/*
 * Turns the events of loads, lookups and fills into fixed Turkish lines of text. The functions
 * keep no state and hand their pieces to one variadic template, which makes the print call.
 * Callers must hold the interpreter lock, since printing runs Python code.
 */
#include "module/console.h"

#include <pybind11/pybind11.h>

#include <utility>

namespace varnel::console {
namespace {

template <typename... Pieces>
void report(Pieces&&... pieces) {
    pybind11::print(std::forward<Pieces>(pieces)...);
}

}  // namespace

// The whole message catalogue, byte for byte.

void greeting() { report("Varnel'in C++ çekirdeği çalışıyor!"); }

void reading_file(std::string_view path) { report("C++: ", path, " dosyası okunuyor..."); }

void cannot_open_file() { report("HATA: Dosya açılamadı!"); }

void unconvertible_cell(std::string_view cell) {
    // The joining spaces land inside the quotes: for the cell abc the line starts with C++: ' abc
    // ' double'a.
    report("C++: '", cell, "' double'a çevrilemedi. NaN olarak işaretleniyor.");
}

void load_summary(std::uint64_t rows, std::uint64_t columns) {
    report("C++: ", rows, " satır ve ", columns, " sütun başarıyla okundu.");
}

void column_requested(std::string_view name) { report("C++: ", name, " sutun verisi isteniyor."); }

void column_not_found(std::string_view name) { report("HATA: ", name, " sutunu bulunamadi."); }

void quoted_column_not_found(std::string_view name) { report("HATA: '", name, "' sutunu bulunamadi."); }

void preprocessing_started() { report("C++: Veri otomatik olarak ön isleniyor..."); }

void column_mean(std::string_view name, double mean) {
    // The mean is passed as a number, so Python formats it as a float: 2.0, not 2.
    report("C++: '", name, "' sutununun ortalamasi hesaplandi: ", mean);
}

void cell_filled(std::string_view name) {
    report("C++: '", name, "' sutunundaki bir NaN degeri ortalama ile dolduruldu.");
}

void preprocessing_finished() { report("C++: On isleme tamamladi."); }

}  // namespace varnel::console
