// The reason of a failed system call as a short German text, for the messages the user reads
// (the C library's own texts are English). Header only, any thread.
#pragma once

#include <cerrno>
#include <string>

namespace velto {

struct SystemReasonRow {
  int code;
  const char* text;
};

inline constexpr SystemReasonRow kSystemReasons[] = {
    {ENOSPC, "kein Platz mehr auf dem Datenträger"},
    {EDQUOT, "Speicherkontingent erschöpft"},
    {EACCES, "keine Berechtigung"},
    {EPERM, "nicht erlaubt"},
    {ENOENT, "Datei oder Ordner nicht gefunden"},
    {EROFS, "Datenträger nur lesbar"},
    {EISDIR, "ist ein Ordner"},
    {ENOTDIR, "ein Teil des Pfads ist kein Ordner"},
    {EIO, "Ein-/Ausgabefehler"},
    {EEXIST, "existiert bereits"},
    {ENAMETOOLONG, "Name zu lang"},
    {EMFILE, "zu viele offene Dateien"},
    {ENFILE, "zu viele offene Dateien im System"},
    {EFBIG, "Datei zu groß"},
    {ELOOP, "zu viele Verknüpfungen hintereinander"},
    {ENOTEMPTY, "Ordner nicht leer"},
    {EBUSY, "belegt"},
    {ETXTBSY, "Datei wird gerade benutzt"},
    {EXDEV, "anderes Dateisystem"},
    {ENOMEM, "zu wenig Arbeitsspeicher"},
    {EINVAL, "ungültiger Wert"},
    {EAGAIN, "vorübergehend nicht möglich"},
    {EINTR, "unterbrochen"},
    {ENODEV, "Gerät nicht vorhanden"},
    {ENXIO, "Gerät nicht vorhanden"},
};

// The German text of an errno value; "Systemfehler <code>" for one without its own text.
inline std::string systemReason(int code) {
  for (const SystemReasonRow& row : kSystemReasons) {
    if (row.code == code) return row.text;
  }
  return "Systemfehler " + std::to_string(code);
}

} // namespace velto
