// Binds the source commands to their declarations.

#include "commands/source_commands/bodies.hpp"
#include "quilo/ipc/bind.hpp"

namespace quilo::desktop::cmd::source_commands {

void register_commands(ipc::CommandTable& t) {
  ipc::bind<&list_sources, commands::list_sources>(t);
  ipc::bind<&retry_source, commands::retry_source>(t);
  ipc::bind<&read_source_file, commands::read_source_file>(t);
  ipc::bind<&record_reading, commands::record_reading>(t);
  ipc::bind<&remove_source, commands::remove_source>(t);
  ipc::bind<&upload_begin, commands::upload_begin>(t);
  ipc::bind<&upload_chunk, commands::upload_chunk>(t);
  ipc::bind<&upload_finish, commands::upload_finish>(t);
  ipc::bind<&upload_cancel, commands::upload_cancel>(t);
  ipc::bind<&import_source_path, commands::import_source_path>(t);
  ipc::bind<&pick_source_files, commands::pick_source_files>(t);
  ipc::bind<&export_source, commands::export_source>(t);
  ipc::bind<&document_save_copy, commands::document_save_copy>(t);
  ipc::bind<&print_page, commands::print_page>(t);
  ipc::bind<&pdf_maker_available, commands::pdf_maker_available>(t);
  ipc::bind<&read_source_thumbnail, commands::read_source_thumbnail>(t);
  ipc::bind<&pdf_open_project, commands::pdf_open_project>(t);
  ipc::bind<&pdf_bytes_page, commands::pdf_bytes_page>(t);
  ipc::bind<&pdf_close, commands::pdf_close>(t);
  ipc::bind<&pdf_raster_open, commands::pdf_raster_open>(t);
  ipc::bind<&pdf_raster_want, commands::pdf_raster_want>(t);
  ipc::bind<&pdf_raster_close, commands::pdf_raster_close>(t);
  ipc::bind<&paper_storage, commands::paper_storage>(t);
  ipc::bind<&set_paper_storage, commands::set_paper_storage>(t);
  ipc::bind<&paper_storage_free_up, commands::paper_storage_free_up>(t);
  ipc::bind<&paper_storage_copy_in, commands::paper_storage_copy_in>(t);
  ipc::bind<&locate_source_file, commands::locate_source_file>(t);
  ipc::bind<&import_accounts, commands::import_accounts>(t);
  ipc::bind<&zotero_connect_local, commands::zotero_connect_local>(t);
  ipc::bind<&zotero_sign_in, commands::zotero_sign_in>(t);
  ipc::bind<&import_sync, commands::import_sync>(t);
  ipc::bind<&import_disconnect, commands::import_disconnect>(t);
  ipc::bind<&import_set_watch, commands::import_set_watch>(t);
  ipc::bind<&import_pick_files, commands::import_pick_files>(t);
  ipc::bind<&import_reference_files, commands::import_reference_files>(t);
  ipc::bind<&zotero_cancel_sign_in, commands::zotero_cancel_sign_in>(t);
}

}  // namespace quilo::desktop::cmd::source_commands
