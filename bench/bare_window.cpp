// The baseline of the start-up benchmark: a bare WebKitGTK window that serves the same embedded
// page on the same scheme, with nothing else (no dispatcher, no status-bar item, no single
// instance). WebKitWebDriver drives it exactly like the application.
//
// With --files=DIR it also serves the files of DIR (one level, no sub-folders) under
// zvapp://localhost/files/<name>, without a content security policy: the terminal benchmark puts the
// terminal widget alone there, as the anchor of the window's terminal.
#include <cstring>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/assets.hpp"

namespace {

GtkWidget* g_view = nullptr;
std::string g_files;  // the folder of --files, or empty

void fail(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

const char* content_type(std::string_view name) {
    const auto ends = [&](std::string_view tail) { return name.ends_with(tail); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

// A file of the --files folder; a name with a slash or a leading dot is not one of them.
void serve_file(WebKitURISchemeRequest* request, std::string_view name) {
    if (g_files.empty() || name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos)
        return fail(request);
    GFile* file = g_file_new_for_path((g_files + "/" + std::string(name)).c_str());
    GFileInputStream* stream = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    if (!stream) return fail(request);
    webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream), -1, content_type(name));
    g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    constexpr std::string_view files = "/files/";
    if (path && std::string_view(path).starts_with(files)) return serve_file(request, path + files.size());
    auto answer = vidovo::assets::serve_asset(path ? path : "/", "default-src 'self'");
    if (!answer) return fail(request);
    const std::string& body = answer->body;
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                               static_cast<gssize>(body.size()), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return WEBKIT_WEB_VIEW(g_view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Bare WebKitGTK");
    webkit_application_info_set_version(info, 0, 0, 1);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "zvapp", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "zvapp");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zvapp");
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1240, 800);
    g_view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", TRUE, nullptr));
    gtk_container_add(GTK_CONTAINER(window), g_view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "zvapp:", 6) == 0) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(g_view), argv[i]);
        if (std::strncmp(argv[i], "--files=", 8) == 0) g_files = argv[i] + 8;
    }
    gtk_main();
    return 0;
}
