// Dialogs, desktop notifications and the opener of the desktop back end.
#include <future>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "shell/gtk_shell_impl.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

base::Err<std::string> stopped_error() { return base::err(std::string("the window system has stopped")); }

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

GtkButtonsType buttons_type(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::ok_cancel:
      return GTK_BUTTONS_OK_CANCEL;
    case MessageButtons::yes_no:
      return GTK_BUTTONS_YES_NO;
    case MessageButtons::ok:
      break;
  }
  return GTK_BUTTONS_OK;
}

// "*.wav" matching any letter case, as the desktop's own pickers do.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (unsigned char c : extension) {
    if (std::isalpha(c)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(c));
      pattern += static_cast<char>(std::toupper(c));
      pattern += ']';
    } else {
      pattern += static_cast<char>(c);
    }
  }
  return pattern;
}

GtkFileChooserNative* file_chooser(GtkWindow* parent, const FileDialog& d, GtkFileChooserAction action) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(d.title.c_str(), parent, action, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the filter
  }
  if (d.default_path) {
    fs::path p = *d.default_path;
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(fc, p.filename().c_str());
    } else {
      gtk_file_chooser_set_filename(fc, p.c_str());
    }
  }
  return chooser;
}

std::vector<std::string> chosen_paths(GtkFileChooser* fc) {
  std::vector<std::string> out;
  GSList* names = gtk_file_chooser_get_filenames(fc);
  for (GSList* n = names; n; n = n->next) {
    out.emplace_back(static_cast<char*>(n->data));
    g_free(n->data);
  }
  g_slist_free(names);
  return out;
}

}  // namespace

GtkWindow* GtkShell::Impl::dialog_parent() const {
  auto* main = find("main");
  if (main && gtk_widget_get_visible(main->window)) return GTK_WINDOW(main->window);
  return nullptr;
}

namespace {

// The response of the button that changes nothing: the cancel of a question
// (the stock pair's "no" for yes/no), the only button of a message.
int safe_response(MessageButtons buttons, bool labelled) {
  switch (buttons) {
    case MessageButtons::ok:
      return GTK_RESPONSE_OK;
    case MessageButtons::yes_no:
      return labelled ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_NO;
    case MessageButtons::ok_cancel:
      break;
  }
  return GTK_RESPONSE_CANCEL;
}

GtkWidget* new_message_dialog(GtkWindow* parent, const MessageDialog& d) {
  // Buttons with texts of their own replace the stock pair.
  const bool labelled = d.ok_label || d.cancel_label;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(d.kind),
                                             labelled ? GTK_BUTTONS_NONE : buttons_type(d.buttons), "%s",
                                             d.message.c_str());
  if (labelled) {
    if (d.buttons != MessageButtons::ok) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label.value_or("キャンセル").c_str(), GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
  }
  // A question opens on its cancel and a message on its only button, whatever
  // order the buttons came in: Return then answers "no" to a question, so a
  // stray key never discards or deletes what it asks about.
  const int kept = safe_response(d.buttons, labelled);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kept);
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kept)) {
    gtk_window_set_focus(GTK_WINDOW(dialog), button);
  }
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

bool confirmed(int response) { return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES; }

// A dialog shown without waiting: its asker hears the first response, or a
// dismissal when the dialog goes without one.
struct OpenDialog {
  DialogAnswer answered;
  bool done = false;
  void answer(bool yes) {
    if (done) return;
    done = true;
    answered(yes);
  }
};

void on_dialog_response(GtkDialog* dialog, int response, gpointer data) {
  static_cast<OpenDialog*>(data)->answer(confirmed(response));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_dialog_destroy(GtkWidget*, gpointer data) { static_cast<OpenDialog*>(data)->answer(false); }

}  // namespace

void GtkShell::ask(const MessageDialog& d, DialogAnswer answered) {
  auto show = [impl = impl_.get(), token = std::weak_ptr<int>(impl_->alive), d, answered]() mutable {
    // Work queued just before the loop ended still runs: nobody would answer
    // a dialog shown then.
    if (!token.lock() || impl->stopped) return answered(stopped_error());
    GtkWidget* dialog = new_message_dialog(impl->dialog_parent(), d);
    auto* open = new OpenDialog{std::move(answered)};
    g_object_set_data_full(G_OBJECT(dialog), "quellon-answer", open,
                           [](gpointer data) { delete static_cast<OpenDialog*>(data); });
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), open);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_dialog_destroy), open);
    gtk_widget_show(dialog);
  };
  if (impl_->stopped) return answered(stopped_error());
  if (impl_->on_main()) return show();
  Impl::invoke_on_main(std::move(show));
}

base::Result<bool> GtkShell::message_dialog(const MessageDialog& d) {
  if (impl_->on_main()) {
    GtkWidget* dialog = new_message_dialog(impl_->dialog_parent(), d);
    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return confirmed(response);
  }
  auto given = std::make_shared<std::promise<base::Result<bool>>>();
  auto answer = given->get_future();
  ask(d, [given](base::Result<bool> a) { given->set_value(std::move(a)); });
  return answer.get();
}

base::Result<std::optional<std::vector<std::string>>> GtkShell::open_dialog(const FileDialog& d) {
  using Answer = std::optional<std::vector<std::string>>;
  return impl_->sync(
      [&]() -> base::Result<Answer> {
        auto action = d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
        GtkFileChooserNative* chooser = file_chooser(impl_->dialog_parent(), d, action);
        gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), d.multiple);
        Answer answer;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
          auto paths = chosen_paths(GTK_FILE_CHOOSER(chooser));
          if (!paths.empty()) answer = std::move(paths);
        }
        g_object_unref(chooser);
        return answer;
      },
      stopped_error);
}

base::Result<std::optional<std::string>> GtkShell::save_dialog(const FileDialog& d) {
  using Answer = std::optional<std::string>;
  return impl_->sync(
      [&]() -> base::Result<Answer> {
        GtkFileChooserNative* chooser = file_chooser(impl_->dialog_parent(), d, GTK_FILE_CHOOSER_ACTION_SAVE);
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
        Answer answer;
        if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
          auto paths = chosen_paths(GTK_FILE_CHOOSER(chooser));
          if (!paths.empty()) answer = paths.front();
        }
        g_object_unref(chooser);
        return answer;
      },
      stopped_error);
}

base::Status<> GtkShell::notify(const Notification& n) {
  const DesktopNotifier& notifier = impl_->options.notifier;
  if (!notifier) return base::err("no notification server");
  // The service may be slow or silent: the window must not wait for it.
  if (impl_->on_main()) {
    std::thread([notifier, n] {
      if (auto shown = notifier(n); !shown) base::log::warn("the notification could not be shown: " + shown.error());
    }).detach();
    return base::ok_status();
  }
  if (auto shown = notifier(n); !shown) return base::err("the notification could not be shown: " + shown.error());
  return base::ok_status();
}

base::Status<> run_opener(const std::string& target) {
  // The target is the opener's only argument; one that looks like an option
  // would be read as one.
  if (target.empty() || target.front() == '-') return base::err("refused to open `" + target + "`");
  std::string opener = base::fs::env("QUELLON_OPENER").value_or("xdg-open");
  base::SpawnOptions options;
  options.out = base::Stdio::null;
  options.for_the_user = true;
  auto child = base::spawn({opener, target}, options);
  if (!child) return base::err(child.error());
  // The opener may keep running (a browser it started in the foreground); it
  // is reaped in the background instead of being waited for here.
  std::thread([child = std::move(*child), opener]() mutable {
    auto status = child.wait();
    if (!status.success()) base::log::warn(opener + " ended without success");
  }).detach();
  return base::ok_status();
}

base::Status<> GtkShell::open_url(const std::string& url) { return run_opener(url); }

base::Status<> GtkShell::reveal_item(const std::string& path) {
  fs::path p(path);
  if (!p.is_absolute()) return base::err("not an absolute path: " + path);
  return run_opener(p.lexically_normal().parent_path().string());
}

}  // namespace shell
