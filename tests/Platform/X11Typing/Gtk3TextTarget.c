/* A GTK 3 window with two text entries, the first focused, a read-only entry
 * holding "read only", an entry that takes at most 10 characters and a password
 * entry holding "hunter2", for the typing tests. Writes its X window id in decimal to descriptor 3 once mapped, so the
 * test can give it keyboard focus. With QUENDRIX_ECHO_TEXT set, it then writes
 * "text:" and the first entry's whole text on every change to the same
 * descriptor, for tests that cannot read the field through AT-SPI. */
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static gboolean echo_text = FALSE;

static void on_changed(GtkEditable *editable, gpointer data) {
  const char *text = gtk_entry_get_text(GTK_ENTRY(editable));
  GString *line = g_string_new("text:");
  g_string_append(line, text);
  g_string_append_c(line, '\n');
  if (write(3, line->str, line->len) < 0) perror("write");
  g_string_free(line, TRUE);
}

static gboolean on_map(GtkWidget *window, GdkEvent *event, gpointer data) {
  char line[64];
  int n = snprintf(line, sizeof line, "%lu\n", (unsigned long)gdk_x11_window_get_xid(gtk_widget_get_window(window)));
  if (write(3, line, (size_t)n) < 0) perror("write");
  if (!echo_text) close(3);
  return FALSE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  echo_text = getenv("QUENDRIX_ECHO_TEXT") != NULL;
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "gtk3 typing target");
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget *first = gtk_entry_new();
  GtkWidget *second = gtk_entry_new();
  gtk_widget_set_name(first, "first");
  GtkWidget *readonly = gtk_entry_new();
  gtk_widget_set_name(second, "second");
  gtk_entry_set_text(GTK_ENTRY(readonly), "read only");
  gtk_editable_set_editable(GTK_EDITABLE(readonly), FALSE);
  GtkWidget *limited = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(limited), 10);
  GtkWidget *password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), "hunter2");
  gtk_box_pack_start(GTK_BOX(box), first, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), second, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), readonly, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), limited, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  if (echo_text) g_signal_connect(first, "changed", G_CALLBACK(on_changed), NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(first);
  gtk_main();
  return 0;
}
