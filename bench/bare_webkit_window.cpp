// The floor a hidden settings window is measured against: a GTK window holding a WebKit web view
// that shows a small static page, realised but never shown, on the display of $DISPLAY. It runs
// until it is ended (bench/idle_cost.py starts it and measures it from outside).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) return 1;
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(window);
  webkit_web_view_load_html(view,
                            "<!doctype html><html><head><meta charset=utf-8><title>Settings</title></head>"
                            "<body><h1>Settings</h1><p>A static page.</p></body></html>",
                            "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
