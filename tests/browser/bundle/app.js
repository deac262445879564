document.documentElement.setAttribute("data-bundle-script", "ran");
fetch("https://api.example.invalid/data").catch(function () {});
document.getElementById("signup").submit();
