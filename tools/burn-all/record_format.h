// Records and port summaries as `burn-all records` prints them: a table for
// people, CSV for spreadsheets, JSON (one array of objects) for programs.
#pragma once

#include <string>
#include <vector>

#include "burn_record.h"
#include "record_store.h"

enum class record_format { table, csv, json };

// Reads "table", "csv" or "json"; false for anything else.
bool record_format_read(const std::string& text, record_format& format);

std::string records_text(const std::vector<burn_record>& records, record_format format);
std::string summaries_text(const std::vector<port_summary>& summaries, record_format format);

// One record as a JSON object on one line (also what burn-all prints of a
// record it could not store).
std::string record_json_line(const burn_record& record);
