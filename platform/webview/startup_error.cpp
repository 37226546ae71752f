/*
 * Reports start-up failures to the user, as a modal GTK error box and as short explanations of
 * file error numbers.
 */
#include "platform/webview/startup_error.hpp"

#include <cerrno>
#include <cstring>

#include <gtk/gtk.h>

namespace molvex_platform::webview {

void show_startup_error(const std::string& window_title, const std::string& text, const std::string& detail) {
  // Without a display nothing is shown and the call returns at once.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                             text.c_str());
  if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "关闭", GTK_RESPONSE_CLOSE);
  gtk_window_set_title(GTK_WINDOW(dialog), window_title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Pending events are drained so the box actually leaves the screen before the caller goes on,
  // for instance to exit.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

// EACCES and EPERM share one text; any number not listed falls back to strerror.
std::string file_error_text(int error_number) {
  switch (error_number) {
    case EACCES:
    case EPERM: return "没有写入权限";
    case EROFS: return "所在的磁盘或分区是只读的";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "磁盘配额已用完";
    case ENOTDIR: return "路径中有一段是文件而不是文件夹";
    case ENOENT: return "上级文件夹不存在";
    case ENAMETOOLONG: return "路径太长";
    case ELOOP: return "路径中的符号链接太多";
    default: return std::strerror(error_number);
  }
}

}  // namespace molvex_platform::webview
