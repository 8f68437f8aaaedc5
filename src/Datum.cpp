#include "Datum.h"

bool datumChoiceFromName(const char *, std::size_t, DatumChoice *) { return false; }
const char *datumName(DatumKind) { return ""; }
DatumOfFile datumOfFile(const ReaderFile *, DatumChoice, const MessageSink &) { return DatumOfFile{}; }
DatumOfFile datumOfRapStamps(const ReaderTime *, std::size_t, DatumChoice) { return DatumOfFile{}; }
Datum datumOfGribEarth(const ReaderEarth &, std::string *) { return Datum{}; }
