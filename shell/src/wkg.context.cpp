// The web context: persistent website data, the application's scheme, WebDriver automation.
#include <cstdio>
#include <string>

#include <libsoup/soup.h>

#include "guard.hpp"
#include "impl.hpp"
#include "shell/detail/message.hpp"

namespace shell::impl {

namespace {

// Turns a Response into WebKit's reply. g_bytes_new copies the body, so the answer may be
// destroyed as soon as this returns, even if WebKit reads the stream later.
void finish(WebKitURISchemeRequest* request, const Response& answer) {
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    // A null reason phrase leaves WebKit to use the standard text for the status.
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    if (!answer.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps repeated names as separate headers; replacing would leave only the last
    // value.
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request, the response and the stream hold their own references to what they still need,
    // so these three calls give up only ours.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

Response not_found() { return Response{404, "text/plain", {}, "not found"}; }

// Runs for each request on the application's scheme. The data pointer is the AppImpl registered in
// make_web_context.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    guarded("serving the page", [&] {
        const AppConfig& config = static_cast<AppImpl*>(data)->config();
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        // Only our host is served; another host on our scheme is a different origin.
        if (!uri || !detail::uri_on_origin(uri, config.scheme, config.host) || !config.serve)
            return finish(request, not_found());
        const char* path = webkit_uri_scheme_request_get_path(request);
        // A null path is asked for as the empty string, and an empty answer becomes the same 404
        // that a foreign host gets.
        auto answer = config.serve(path ? path : "");
        finish(request, answer ? *answer : not_found());
    });
}

// Gives the WebDriver session the main window's existing view instead of opening a new one, or
// null while there is no main window.
GtkWidget* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    Window* main = static_cast<AppImpl*>(data)->main_window();
    return main ? GTK_WIDGET(main->view()) : nullptr;
}

// "1.2.3" into the numbers WebKitApplicationInfo wants; missing parts are 0.
void set_version(WebKitApplicationInfo* info, const std::string& version) {
    guint64 parts[3] = {0, 0, 0};
    const char* p = version.c_str();
    for (auto& part : parts) {
        char* end = nullptr;
        part = g_ascii_strtoull(p, &end, 10);
        // The part is stored before this test, so the last number counts without a dot after it:
        // "1.2" gives 1, 2, 0 and "2-beta" gives 2, 0, 0. In "1.x" the second pass reads no
        // digits, leaves 0 and stops.
        if (end == p || *end != '.') break;
        p = end + 1;
    }
    webkit_application_info_set_version(info, parts[0], parts[1], parts[2]);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->config().automation_name.c_str());
    set_version(info, app->config().version);
    webkit_automation_session_set_application_info(session, info);
    // The session keeps its own reference to the info.
    webkit_application_info_unref(info);
    // The session lives as long as the context; the handler goes with it.
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), app);
}

}  // namespace

Ref<WebKitWebContext> make_web_context(AppImpl& app) {
    const AppConfig& config = app.config();
    // Local storage and the rest of the page's data must survive restarts.
    glib::Owned<> data_dir(g_build_filename(g_get_user_data_dir(), config.app_id.c_str(), nullptr));
    // Both directories are named after app_id, so changing it makes the application start with
    // empty storage.
    glib::Owned<> cache_dir(g_build_filename(g_get_user_cache_dir(), config.app_id.c_str(), nullptr));
    auto data = glib::adopt(webkit_website_data_manager_new("base-data-directory", data_dir.get(),
                                                            "base-cache-directory", cache_dir.get(), nullptr));
    // The context holds its own reference to the data manager, so ours may go at the end of this
    // function.
    auto context = glib::adopt(webkit_web_context_new_with_website_data_manager(data.get()));

    // The application is passed as a bare pointer with no destroy callback, so it must outlive the
    // context.
    webkit_web_context_register_uri_scheme(context.get(), config.scheme.c_str(), on_scheme_request, &app, nullptr);
    // Secure so the page is a secure context (clipboard, module scripts); CORS-enabled for import().
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, config.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.scheme.c_str());

    if (config.automation) {
        webkit_web_context_set_automation_allowed(context.get(), TRUE);
        // Connected before the context is handed out, so no session can start unnoticed.
        g_signal_connect(context.get(), "automation-started", G_CALLBACK(on_automation_started), &app);
    }
    return context;
}

}  // namespace shell::impl
