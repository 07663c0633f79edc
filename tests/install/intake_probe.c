/* Receives requests through the raw server socket and prints each one on a
 * line: path|method|query|params sorted, with (null) for NULL.  Built
 * against the installed files only, as an application would be. */
#include <lumhttp.h>

#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int remaining;

static const char *or_null(const char *s)
{
    return s ? s : "(null)";
}

static void on_request(const gchar *path, const gchar *method, const gchar *query, GHashTable *params, gint fd,
                       gpointer loop)
{
    printf("%s|%s|%s|", path, or_null(method), or_null(query));
    if (params) {
        GList *keys = g_list_sort(g_hash_table_get_keys(params), (GCompareFunc)strcmp);
        for (GList *k = keys; k; k = k->next)
            printf("%s%s=%s", k == keys ? "" : ",", (char *)k->data, or_null(g_hash_table_lookup(params, k->data)));
        g_list_free(keys);
        g_hash_table_unref(params);
    } else {
        printf("(no table)");
    }
    printf("|fd=%s\n", fd >= 0 ? "yes" : "no");
    fflush(stdout);
    if (fd >= 0)
        close(fd);
    if (--remaining == 0)
        g_main_loop_quit(loop);
}

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    remaining = atoi(argv[1]);
    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    LUMHttpServerSocket *socket = lum_http_server_socket_new("probe", on_request, loop);
    if (socket == NULL)
        return 1;
    printf("ready\n");
    fflush(stdout);
    g_main_loop_run(loop);
    lum_http_server_socket_free(socket);
    g_main_loop_unref(loop);
    return 0;
}
