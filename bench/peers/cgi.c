/* bench-cgi: a classic CGI program, run by fcgiwrap once per request. */
#include <stdio.h>

int main(void)
{
    fputs("Content-Type: text/plain\r\n\r\nok\n", stdout);
    return 0;
}
