#pragma once
// `quilo extract FILE [--ocr-models DIR]`: runs the PDF reading step on one file in a
// temporary library (removed afterwards) and prints what it stored as JSON: page_count,
// text_status, segments (page, section, text) and figures (page, file, width, height,
// caption). A tool for checking the extraction by hand.

#include <cstdio>
#include <span>
#include <string>

#include "quilo/ingest/pdf/reading_step.hpp"

namespace quilo::ingest {

// `args` are the words after "extract". Answers the exit code: 0 done; 1 when the step failed
// (the JSON is printed all the same, saying "failed", and the reason goes to `err`) or the file
// or the temporary library could not be used; 2 wrong usage. The step reads with `figures` as
// its figure extraction.
int run_extract_command(std::span<const std::string> args, std::FILE* out, std::FILE* err,
                        const PdfFigureHooks& figures = pdf_figure_hooks());

}  // namespace quilo::ingest
