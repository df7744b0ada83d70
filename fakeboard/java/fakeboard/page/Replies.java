package fakeboard.page;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import javax.servlet.AsyncContext;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import org.eclipse.jetty.http.HttpFields;
import org.eclipse.jetty.http.HttpStatus;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.Response;
import org.eclipse.jetty.server.handler.ErrorHandler;
import org.eclipse.jetty.util.Callback;

/** How the page's server replies: its own replies and its errors, with the same headers. */
final class Replies {
    private Replies() {}

    /** Not for another site's page to embed, and the key not in any Referer. */
    private static final String[][] HEADERS = {
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Cross-Origin-Resource-Policy", "same-origin"},
        {"Referrer-Policy", "no-referrer"},
    };

    /** Every reply's headers. */
    static void headers(Response r) {
        for (String[] h : HEADERS)
            r.setHeader(h[0], h[1]);
    }

    /** The reply, sent as the client takes it, holding no thread. */
    static void reply(Request x, int code, String type, String body) throws IOException {
        byte[] b = body.getBytes(StandardCharsets.UTF_8);
        Response r = x.getResponse();
        r.setStatus(code);
        r.setContentType(type);
        headers(r);
        r.setContentLength(b.length);
        AsyncContext async = x.isAsyncStarted() ? x.getAsyncContext() : x.startAsync();
        r.getHttpOutput().sendContent(ByteBuffer.wrap(b), Callback.from(async::complete, e -> async.complete()));
    }

    /** The server's own replies (a request it cannot parse) in the same plain form. */
    static final class PlainErrors extends ErrorHandler {
        @Override
        public ByteBuffer badMessageError(int status, String reason, HttpFields fields) {
            fields.put("Content-Type", "text/plain");
            for (String[] h : HEADERS)
                fields.put(h[0], h[1]);
            return ByteBuffer.wrap((reason == null ? HttpStatus.getMessage(status) : reason)
                    .getBytes(StandardCharsets.UTF_8));
        }

        @Override
        public void handle(String target, Request x, HttpServletRequest q, HttpServletResponse a)
                throws IOException {
            x.setHandled(true);
            byte[] b = HttpStatus.getMessage(a.getStatus()).getBytes(StandardCharsets.UTF_8);
            a.setContentType("text/plain");
            for (String[] h : HEADERS)
                a.setHeader(h[0], h[1]);
            a.setContentLength(b.length);
            a.getOutputStream().write(b);
        }
    }
}
