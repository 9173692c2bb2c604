// The group's registration: each declaration bound to its body.
#include "app/state.hpp"
#include "commands/metadata_commands/bodies.hpp"
#include "quilo/ipc/bind.hpp"

namespace quilo::desktop::cmd::metadata_commands {

void register_commands(ipc::CommandTable& table) {
  ipc::bind<&get_annotations, commands::get_annotations>(table);
  ipc::bind<&save_annotations, commands::save_annotations>(table);
  ipc::bind<&reveal_source, commands::reveal_source>(table);
  ipc::bind<&source_location, commands::source_location>(table);
  ipc::bind<&reading_stats, commands::reading_stats>(table);
  ipc::bind<&read_source_text, commands::read_source_text>(table);
  ipc::bind<&make_text_anchor, commands::make_text_anchor>(table);
  ipc::bind<&read_source_range, commands::read_source_range>(table);
  ipc::bind<&read_page_image, commands::read_page_image>(table);
  ipc::bind<&read_page_previews, commands::read_page_previews>(table);
  ipc::bind<&read_source_cover, commands::read_source_cover>(table);
  ipc::bind<&list_figures, commands::list_figures>(table);
  ipc::bind<&read_figure, commands::read_figure>(table);
  ipc::bind<&read_figure_cover, commands::read_figure_cover>(table);
  ipc::bind<&get_metadata, commands::get_metadata>(table);
  ipc::bind<&update_metadata, commands::update_metadata>(table);
  ipc::bind<&list_duplicates, commands::list_duplicates>(table);
  ipc::bind<&resolve_duplicate, commands::resolve_duplicate>(table);
  ipc::bind<&set_import_citation_files, commands::set_import_citation_files>(table);
  ipc::bind<&import_citation_files, commands::import_citation_files>(table);
  ipc::bind<&reference_find_pdf, commands::reference_find_pdf>(table);
}

}  // namespace quilo::desktop::cmd::metadata_commands
