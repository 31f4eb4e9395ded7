-- wrk script: POST /call with a JSON body; the token comes with -H on the command line.
wrk.method = "POST"
wrk.body = '{"extension":"1001","agent":"sales","auto_answer":true}'
wrk.headers["Content-Type"] = "application/json"
