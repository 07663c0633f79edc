/* liblumpackage: read the application's package configuration.
 *
 * Development stand-in for the device's package-configuration library.  The
 * configuration is a text file of KEY="value" lines (format in
 * docs/package-conf.md), read from the path in LUM_PACKAGE_CONF, else from
 * ./package.conf.
 */
#ifndef LUMPACKAGE_H
#define LUMPACKAGE_H

#include <glib.h>

G_BEGIN_DECLS

#if defined(LUMPACKAGE_COMPILATION)
#define LUMPACKAGE_API __attribute__((visibility("default")))
#else
#define LUMPACKAGE_API
#endif

/* TRUE and *value set when the configuration holds key.  FALSE, with nothing
 * stored, when it does not, or when the file is missing, unreadable or holds
 * a malformed line.  The string stays valid for the life of the process and
 * must not be freed or changed.  Thread-safe. */
LUMPACKAGE_API gboolean lum_package_get(const gchar *key, gchar **value);

/* For tools that read several applications' configurations (the development
 * gateway): lum_package_get on the file at path instead of LUM_PACKAGE_CONF. */
LUMPACKAGE_API gboolean lum_package_get_from_file(const gchar *path, const gchar *key, gchar **value);

/* NULL when the file at path is readable and well-formed; otherwise a newly
 * allocated one-line reason ("cannot read: ...", "line 3: ..."), which the
 * caller frees with g_free(). */
LUMPACKAGE_API gchar *lum_package_check_file(const gchar *path);

G_END_DECLS

#endif /* LUMPACKAGE_H */
